// An encoder library that is not the simulator: the encoder interface's three functions and
// nothing else, each failing as an encoder on a port that cannot be opened.
#define ENCODER_EXPORT extern "C" __attribute__((visibility("default")))

ENCODER_EXPORT int W03_Card(const char*, const char*, const char*, const char*, const char*, const char*, const char*)
{
    return -3;
}

ENCODER_EXPORT int R03_Card(const char*)
{
    return -3;
}

ENCODER_EXPORT int L03_Card(const char*)
{
    return -3;
}
