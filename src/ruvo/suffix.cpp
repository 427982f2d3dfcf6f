#include "suffix.h"
