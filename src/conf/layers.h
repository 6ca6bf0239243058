// SPDX-License-Identifier: Apache-2.0
// Configuration read from several files, one over the other: each file is
// parsed over the ones before it, aside from the store, so that a failing
// file leaves the store as it was; the result then joins the store.
#ifndef KOVAUTILS_SRC_CONF_LAYERS_H
#define KOVAUTILS_SRC_CONF_LAYERS_H

#include "kovautils/conf.h"
#include "store_state.h"

#include <string>
#include <string_view>
#include <vector>

namespace KOVAUtils {
namespace conf {

// The files read so far, with the origins of their keys when the store
// tracks them.
struct Layers {
    SectionMap sections;
    Origins origins;
};

// Whether a directory entry is a drop-in: "*.conf", not starting with '.'.
bool IsDropInName(std::string_view name);

// Reads `name` in `directory` over `layers` when it is a regular file (links
// followed; `regular` when it was one itself as listed, see
// sys::OpenRegularAt): a name gone since it was listed, or that is no
// regular file, is skipped unread and gives true. Origins name the file `path`. With
// `warnings`, the file's warnings are appended, each message beginning
// with `path`. False with `error` set (its message not yet naming the
// file) when it cannot be read or does not load.
bool ReadLayer(int directory, const char* name, bool regular, const std::string& path,
               const StoreState& store, Layers& layers, ConfDiagnostic& error,
               std::vector<ConfDiagnostic>* warnings);

// Moves the sections and keys of `from` into `into`: a section or key that
// `into` lacks moves over as its node (nothing is copied), a key it has
// takes the newer value and origin. `from` is left with husks.
void MergeLayers(StoreState& into, Layers& from);

}  // namespace conf
}  // namespace KOVAUtils

#endif
