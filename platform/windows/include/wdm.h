// The kernel-mode interface of the simulated Windows.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "km/crt.h"
#include "km/rtl.h"
#include "km/ke.h"
#include "km/ex.h"
#include "km/ob.h"
#include "km/ps.h"
#include "km/mm.h"
#include "km/io.h"
#include "km/cm.h"
