// SPDX-License-Identifier: Apache-2.0
/* libkovautils: every public header at once. */
#ifndef KOVAUTILS_KOVAUTILS_H
#define KOVAUTILS_KOVAUTILS_H

#include "conf.h"
#include "process.h"
#include "strutil.h"

#endif
