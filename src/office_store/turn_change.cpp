/*
 * Maps a changed file's summary to and from its stored record through one table of keys and
 * members.
 */
#include "office_store/turn_change.h"

namespace office_store {

const oxv::Record<TurnFileChangeSummary>& record_fields(oxv::Of<TurnFileChangeSummary>) {
  using S = TurnFileChangeSummary;
  // Built on the first call and shared afterwards. A record without the counts or the binary flag
  // reads as 0, 0 and false.
  static const oxv::Record<S> record("TurnFileChangeSummary", {}, oxv::required("path", &S::path),
                                     oxv::required("status", &S::status),
                                     oxv::optional("old_path", &S::old_path).omit_when_absent(),
                                     oxv::defaulted("added", &S::added, uint32_t{0}),
                                     oxv::defaulted("deleted", &S::deleted, uint32_t{0}),
                                     oxv::defaulted("is_binary", &S::is_binary, false));
  return record;
}

}  // namespace office_store
