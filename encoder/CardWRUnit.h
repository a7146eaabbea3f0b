#pragma once
// The card encoder library, libCardWR.so, linked at load time. Every call names the
// encoder's port and is complete in itself; each returns 1 on success and a failure code
// otherwise. The arguments are zero-terminated 8-bit texts.
extern "C" {
int W03_Card(const char* port, const char* counter, const char* roomNo, const char* start, const char* end,
             const char* systemCode, const char* newCardFlag);
int R03_Card(const char* port);
int L03_Card(const char* port);
}
