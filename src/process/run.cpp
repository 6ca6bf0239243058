#include "kovautils/kovautils.h"
