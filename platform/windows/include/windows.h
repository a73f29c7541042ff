// The Win32 interface of the simulated Windows, as user-mode programs include it.
#pragma once

#include "ntdef.h"
#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winreg.h"
#include "mmsystem.h"
#if __has_include("winuser.h")
#include "winuser.h"
#endif
#if __has_include("shellapi.h")
#include "shellapi.h"
#endif
