#pragma once
// The card data that the encoder library leaves behind after a read.
#include <string>

namespace doorlock {

// The first line of the card data file as last read; empty until a read succeeds.
extern std::string CardData;

// Reads the first line of the text file, without its line end, into CardData; a relative
// name is taken from the current directory. The file is left as it is. A file that cannot
// be opened or read throws EInOutError and leaves CardData as it was.
void ReadCardDataFile(const std::string& fileName);

} // namespace doorlock
