#pragma once
// The card data that the encoder library leaves behind after a read.
#include <string>

namespace doorlock {

// Reads the first line of the text file, without its line end, into cardData; a relative
// name is taken from the current directory. The file is left as it is. A file that cannot
// be opened or read throws EInOutError and leaves cardData as it was.
void ReadCardDataFile(const std::string& fileName, std::string& cardData);

} // namespace doorlock
