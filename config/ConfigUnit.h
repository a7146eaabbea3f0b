#pragma once
// Option.ini as the server reads it at start: every section from one reading of the file, so
// that the settings of one run never mix two versions of it.
#include "config/FiasSettingsUnit.h"
#include "config/KeyApiSettingsUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"

#include <string>

namespace doorlock {

struct TConfig {
    TOption Option;
    TSysOption SysOption;
    // [FiasOption], [FiasRooms] and the encoder map, with the problems found in them.
    TFiasSettingsRead Fias;
    // The site's encoders, which every link reaches ([Encoders], [FiasEncoders] or FiasEncoder).
    TEncoderMapRead Encoders;
    // [KeyApi] and [KeyApiClients], with the problems found in them.
    TKeyApiSettingsRead KeyApi;
};

// Reads the file once; a file that cannot be read gives every default. initialPassword (UTF-8,
// from the environment) is the administrator password while the file has none.
// dataDirectory (ending with "/") is where relative paths of the settings are taken from;
// empty: the folder of fileName.
TConfig ReadConfig(const std::string& fileName, const std::string& initialPassword,
                   const std::string& dataDirectory = {});

} // namespace doorlock
