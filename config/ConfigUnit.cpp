#include "config/ConfigUnit.h"

#include "platform/ProfileFileUnit.h"

namespace doorlock {

TConfig ReadConfig(const std::string& fileName, const std::string& initialPassword)
{
    const TProfileFile file(fileName);
    TConfig config{TOption(fileName), TSysOption(fileName), {}, {}};
    config.Option.Load(file);
    config.SysOption.InitialPassword = initialPassword;
    config.SysOption.Load(file);
    config.Fias = ReadFiasSettings(file);
    config.Encoders = ReadEncoderMap(file);
    return config;
}

} // namespace doorlock
