/* cardwr-bridge.exe: runs under Wine, loads the lock maker's encoder DLL and makes its calls
 * for libCardWR-wine.so, one at a time, over a loopback connection (see BridgeProtocol.h).
 *
 * Why a loopback socket: a Windows program under Wine cannot use a Linux descriptor handed
 * down by its parent (only the standard handles are carried over), and standard output
 * belongs to the DLL, which may print. Winsock is plain Win32 and works under Wine as on
 * Windows; the token proves to the library that the connection comes from its own bridge.
 *
 * Win32 API only: no C runtime file or console functions are used for the channel. */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include "encoder/wine/BridgeProtocol.h"

typedef int(__stdcall* TWriteCard)(const char*, const char*, const char*, const char*, const char*, const char*,
                                   const char*);
typedef int(__stdcall* TPortCall)(const char*);

/* The names a DLL may export a standard-call function under: plain (a .def file or
 * --kill-at), as mingw-w64 decorates it, and as Microsoft's compiler decorates it. */
static FARPROC Resolve(HMODULE dll, const char* plain, const char* decorated)
{
    FARPROC function = GetProcAddress(dll, plain);
    if (!function)
        function = GetProcAddress(dll, decorated + 1);
    if (!function)
        function = GetProcAddress(dll, decorated);
    return function;
}

static BOOL SendAllBytes(SOCKET s, const void* data, int size)
{
    const char* next = (const char*)data;
    while (size > 0) {
        const int n = send(s, next, size, 0);
        if (n <= 0)
            return FALSE;
        next += n;
        size -= n;
    }
    return TRUE;
}

static BOOL ReceiveAllBytes(SOCKET s, void* data, int size)
{
    char* next = (char*)data;
    while (size > 0) {
        const int n = recv(s, next, size, 0);
        if (n <= 0)
            return FALSE;
        next += n;
        size -= n;
    }
    return TRUE;
}

static BOOL SendInt(SOCKET s, int value)
{
    return SendAllBytes(s, &value, sizeof value);
}

/* Takes the next text of a payload: a pointer into the payload (zero-terminated in place by
 * the byte after it, which the reader reserves), or NULL for an absent one. FALSE when the
 * payload is malformed. */
static BOOL NextText(char* payload, DWORD size, DWORD* at, char** text)
{
    DWORD length;
    if (*at >= size)
        return FALSE;
    if (payload[(*at)++] == 0) {
        *text = NULL;
        return TRUE;
    }
    if (size - *at < sizeof length)
        return FALSE;
    CopyMemory(&length, payload + *at, sizeof length);
    *at += sizeof length;
    if (length > size - *at)
        return FALSE;
    /* Moved one byte back over the length, so that a zero can follow it in place. */
    MoveMemory(payload + *at - 1, payload + *at, length);
    payload[*at - 1 + length] = 0;
    *text = payload + *at - 1;
    *at += length;
    return TRUE;
}

/* A DLL that faults ends the bridge at once: Wine would otherwise start its debugger, and the
 * library sees the end of the connection either way. */
static LONG WINAPI EndOnFault(EXCEPTION_POINTERS* exception)
{
    (void)exception;
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

static SOCKET ConnectToLibrary(void)
{
    char portText[16];
    struct sockaddr_in address;
    SOCKET s;
    u_short port = 0;
    const char* digit;
    const BOOL noDelay = TRUE;
    if (!GetEnvironmentVariableA("CARDWR_BRIDGE_PORT", portText, sizeof portText))
        return INVALID_SOCKET;
    for (digit = portText; *digit >= '0' && *digit <= '9'; ++digit)
        port = (u_short)(port * 10 + (*digit - '0'));
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    ZeroMemory(&address, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(s, (struct sockaddr*)&address, sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    /* Each answer is one small write that the library waits for: send it at once. */
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);
    return s;
}

int main(void)
{
    WSADATA wsa;
    char token[CARDWR_BRIDGE_TOKEN_LENGTH + 1];
    char libraryPath[MAX_PATH * 4];
    DWORD pathLength;
    HMODULE dll;
    SOCKET s;
    TWriteCard writeCard;
    TPortCall readCard, eraseCard;
    char* payload;
    char currentDirectory[MAX_PATH * 4] = "";

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnFault);
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 2;
    s = ConnectToLibrary();
    if (s == INVALID_SOCKET)
        return 2;
    if (GetEnvironmentVariableA("CARDWR_BRIDGE_TOKEN", token, sizeof token) != CARDWR_BRIDGE_TOKEN_LENGTH)
        return 2;
    SetEnvironmentVariableA("CARDWR_BRIDGE_TOKEN", NULL); /* the DLL has no business with it */

    dll = NULL;
    pathLength = GetEnvironmentVariableA("CARDWR_BRIDGE_LIBRARY", libraryPath, sizeof libraryPath);
    if (pathLength > 0 && pathLength < sizeof libraryPath)
        dll = LoadLibraryA(libraryPath);
    if (!SendAllBytes(s, token, CARDWR_BRIDGE_TOKEN_LENGTH) || !SendInt(s, dll ? 1 : CARDWR_NOT_STARTED) || !dll)
        return 1;
    writeCard = (TWriteCard)(void*)Resolve(dll, "W03_Card", "_W03_Card@28");
    readCard = (TPortCall)(void*)Resolve(dll, "R03_Card", "_R03_Card@4");
    eraseCard = (TPortCall)(void*)Resolve(dll, "L03_Card", "_L03_Card@4");

    /* One spare byte, so that the last text can be zero-terminated in place. */
    payload = (char*)HeapAlloc(GetProcessHeap(), 0, CARDWR_BRIDGE_MAX_PAYLOAD + 1);
    if (!payload)
        return 1;
    for (;;) {
        DWORD size, at = 1;
        char* texts[8];
        int count = 0, result;
        if (!ReceiveAllBytes(s, &size, sizeof size) || size < 1 || size > CARDWR_BRIDGE_MAX_PAYLOAD ||
            !ReceiveAllBytes(s, payload, (int)size))
            return 0; /* the library has closed the connection, or it is broken */
        while (at < size && count < 8)
            if (!NextText(payload, size, &at, &texts[count++]))
                return 1;
        if (count < 2 || !texts[0])
            return 1;
        /* R_card.txt belongs in the caller's current directory, which may have changed;
         * setting it costs Wine a round trip to its server, so only when it has. */
        if (lstrcmpA(texts[0], currentDirectory) != 0 && lstrlenA(texts[0]) < (int)sizeof currentDirectory &&
            SetCurrentDirectoryA(texts[0]))
            lstrcpyA(currentDirectory, texts[0]);
        switch (payload[0]) {
        case CARDWR_BRIDGE_W03:
            if (count != 8)
                return 1;
            result = writeCard ? writeCard(texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7])
                               : CARDWR_NO_FUNCTION;
            break;
        case CARDWR_BRIDGE_R03:
            result = readCard ? readCard(texts[1]) : CARDWR_NO_FUNCTION;
            break;
        case CARDWR_BRIDGE_L03:
            result = eraseCard ? eraseCard(texts[1]) : CARDWR_NO_FUNCTION;
            break;
        default:
            return 1;
        }
        if (!SendInt(s, result))
            return 0;
    }
}
