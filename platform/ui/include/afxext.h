// The class library's headers are one here.
#pragma once

#include "afxwin.h"
