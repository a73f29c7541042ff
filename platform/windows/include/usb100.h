// USB 1.x descriptors and requests.
#pragma once

#include "usbspec.h"
