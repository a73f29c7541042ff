// cm: filled in by its component.
#pragma once

#include "ke.h"
