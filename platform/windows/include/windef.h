// Basic Win32 types and handle kinds.
#pragma once

#include "ntdef.h"

// Defines the Win32 scalar, pointer and handle types that the other user-mode headers build on.
#define CONST const
#define FAR
#define NEAR
#define APIENTRY WINAPI

// Each use makes a pointer to its own struct type, so an HWND passed as an HKEY is a type
// mismatch.
#define DECLARE_HANDLE(name) \
    struct name##__ {        \
        int unused;          \
    };                       \
    typedef struct name##__* name

DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
typedef HINSTANCE HMODULE;
typedef HKEY* PHKEY;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef LONG HRESULT;
typedef WORD ATOM;
typedef INT_PTR(WINAPI* FARPROC)(void);

typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef LONG* LPLONG;
typedef INT* PINT;
typedef INT* LPINT;
typedef UINT* PUINT;
typedef UINT* LPUINT;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

#ifndef MAKELONG
// The first argument becomes the low word: MAKELONG(0x1234, 0x5678) gives 0x56781234.
#define MAKELONG(a, b) \
    ((LONG)(((WORD)((DWORD_PTR)(a)&0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b)&0xffff))) << 16))
#endif
