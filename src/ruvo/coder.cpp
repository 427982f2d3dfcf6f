#include "coder.h"
