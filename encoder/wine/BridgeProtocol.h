/* What the encoder library (libCardWR-wine.so) and cardwr-bridge.exe say to each other over
 * their loopback connection. Included by C++ on Linux and by C under mingw-w64, so plain C.
 *
 * The bridge connects to 127.0.0.1:CARDWR_BRIDGE_PORT and sends, once:
 *   the token from CARDWR_BRIDGE_TOKEN (CARDWR_BRIDGE_TOKEN_LENGTH bytes), then a 32-bit
 *   status: 1 when the DLL named by CARDWR_BRIDGE_LIBRARY is loaded, CARDWR_NOT_STARTED when
 *   it is not (the bridge ends after saying so).
 * Then, for each call, the library sends a 32-bit payload length and the payload:
 *   one byte, the function (CARDWR_BRIDGE_W03 ...), then texts, each one byte "present"
 *   (0 for a null pointer) and, when present, a 32-bit length and the bytes. The first text
 *   is the caller's current directory as a Windows path, the others the call's arguments.
 * and the bridge answers with the 32-bit result.
 * Every integer is little-endian (both ends run on x86). */
#ifndef DOORLOCK_WINE_BRIDGE_PROTOCOL_H
#define DOORLOCK_WINE_BRIDGE_PROTOCOL_H

#define CARDWR_BRIDGE_TOKEN_LENGTH 32
#define CARDWR_BRIDGE_MAX_PAYLOAD 65536

#define CARDWR_BRIDGE_W03 0
#define CARDWR_BRIDGE_R03 1
#define CARDWR_BRIDGE_L03 2

/* Results of the bridge itself, beside the encoder's own codes. */
#define CARDWR_NOT_STARTED (-1000) /* Wine, the bridge or the DLL cannot be started or loaded */
#define CARDWR_TIMED_OUT (-1001)   /* the call ran past Timeout; the bridge was killed */
#define CARDWR_BRIDGE_DIED (-1002) /* the bridge ended during the call */
#define CARDWR_NO_FUNCTION (-1003) /* the DLL lacks the function */

#endif
