/*
 * Turns database answers into messages for the server and holds the call-out table through which
 * the server reaches the database. A call-in copies its arguments into a fresh message and posts
 * it, so the work happens in the receiving task. Until a table is installed, a built-in one fails
 * open, read and listing requests through those same call-ins, so the server sees one kind of
 * answer either way.
 */
#include <atomic>

#include "profiles/pbs/bta_pbs_api.h"
#include "profiles/sys/bta_sys.h"

namespace {

template <typename M>
M* new_msg(uint16_t event) {
  auto* p = static_cast<M*>(GKI_getbuf(sizeof(M)));
  // The whole record is reset before the event is set, so a field the caller leaves out reads as
  // zero. Callers must test for null.
  if (p != nullptr) {
    *p = M{};
    p->hdr.event = event;
  }
  return p;
}

// Without the database the server still gets an answer to every request.
void none_open(const char*, tBTA_PBS_OPER, const tBTA_PBS_GET_PARAMS*) { bta_pbs_ci_open(-1, BTA_PBS_CO_FAIL, 0); }
void none_read(int32_t fd, tBTA_PBS_OPER, uint8_t*, uint16_t) { bta_pbs_ci_read(fd, 0, BTA_PBS_CO_FAIL, TRUE); }
uint16_t none_close(int32_t) { return 0; }
void none_getvlist(const char*, tBTA_PBS_VLIST_PARAMS*, BOOLEAN, tBTA_PBS_VLIST_ENTRY* p_entry) {
  // Emptied before the call-in is posted, because the receiver may look at the entry as soon as
  // the message arrives.
  if (p_entry != nullptr) p_entry->handle[0] = '\0';
  bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, FALSE);
}
uint8_t none_getpbinfo(tBTA_PBS_OPER, tBTA_PBS_OBJ_TYPE, uint16_t* p_size, uint16_t* p_missed) {
  if (p_size != nullptr) *p_size = 0;
  if (p_missed != nullptr) *p_missed = 0;
  return 1;
}
constexpr tBTA_PBS_CO_IF kNoDb{none_open, none_read, none_close, none_getvlist, none_getpbinfo};
// Starts at the failing table and never becomes null, so callers need no check; atomic because
// installer and reader may be different tasks.
std::atomic<const tBTA_PBS_CO_IF*> g_co_if{&kNoDb};

}  // namespace

void bta_pbs_co_install(const tBTA_PBS_CO_IF* p_if) { g_co_if.store(p_if != nullptr ? p_if : &kNoDb); }
const tBTA_PBS_CO_IF* bta_pbs_co_if() { return g_co_if.load(); }

void bta_pbs_ci_open(int32_t fd, tBTA_PBS_CO_STATUS status, uint32_t file_size) {
  if (auto* p = new_msg<tBTA_PBS_CI_OPEN_EVT>(BTA_PBS_CI_OPEN_EVT)) {
    p->fd = fd;
    p->status = status;
    p->file_size = file_size;
    // Posting gives the buffer away; it must not be touched afterwards.
    bta_sys_sendmsg(p);
  }
}

void bta_pbs_ci_read(int32_t fd, uint16_t num_bytes_read, tBTA_PBS_CO_STATUS status, BOOLEAN final) {
  if (auto* p = new_msg<tBTA_PBS_CI_READ_EVT>(BTA_PBS_CI_READ_EVT)) {
    p->fd = fd;
    p->num_read = num_bytes_read;
    p->status = status;
    p->final = final;
    bta_sys_sendmsg(p);
  }
}

void bta_pbs_ci_getvlist(tBTA_PBS_CO_STATUS status, BOOLEAN final) {
  if (auto* p = new_msg<tBTA_PBS_CI_GETVLIST_EVT>(BTA_PBS_CI_VLIST_EVT)) {
    p->status = status;
    p->final = final;
    bta_sys_sendmsg(p);
  }
}
