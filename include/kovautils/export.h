// SPDX-License-Identifier: Apache-2.0
/*
 * Symbol visibility for libkovautils.
 *
 * The library is built with hidden visibility; KOVAUTILS_API marks the
 * declarations that form its public interface. Callers need not use it.
 */
#ifndef KOVAUTILS_EXPORT_H
#define KOVAUTILS_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KOVAUTILS_API __attribute__((visibility("default")))
#else
#define KOVAUTILS_API
#endif

#endif
