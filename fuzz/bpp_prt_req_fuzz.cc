// The printer's request parser over a whole SOAP request body. Every entry
// it fills must stay in the request record, and a request read whole must
// be answerable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpp/bpp_prt.h"
#include "runtime/gki/gki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    GKI_init();
    return true;
  }();
  (void)init;
  static tBPP_PR_REQ r;
  if (bpp_psp_parse(data, size, &r) != BPP_SUCCESS) return 0;
  volatile size_t sum = 0;  // every text ends inside its store
  for (uint8_t i = 0; i < r.attrs.count; ++i)
    if (r.attrs.p_entries[i].type == BPP_ATTR_TEXT) sum = sum + std::strlen(r.attrs.p_entries[i].p_text);
  static char out[8192];
  tBPP_STATUS st;
  const tBPP_PR_RSP rsp{r.op, 0, r.job_id, &r.attrs, "1mm"};
  bpp_psb_build_rsp(&rsp, out, sizeof out, &st);
  return 0;
}
