#include "config/ConfigUnit.h"

#include "platform/ProfileFileUnit.h"

namespace doorlock {

TConfig ReadConfig(const std::string& fileName, const std::string& initialPassword, const std::string& dataDirectory)
{
    const TProfileFile file(fileName);
    TConfig config{TOption(fileName), TSysOption(fileName), {}, {}, {}};
    config.Option.Load(file);
    config.SysOption.InitialPassword = initialPassword;
    config.SysOption.Load(file);
    config.Fias = ReadFiasSettings(file);
    config.Encoders = ReadEncoderMap(file);
    const size_t slash = fileName.rfind('/');
    const std::string folder = !dataDirectory.empty()       ? dataDirectory
                               : slash == std::string::npos ? std::string()
                                                            : fileName.substr(0, slash + 1);
    config.KeyApi = ReadKeyApiSettings(file, folder);
    return config;
}

} // namespace doorlock
