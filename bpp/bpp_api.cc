// The printing API of both roles: each call copies what it is given behind a
// message head and posts it to the protocol task, where the layer runs.
#include <cstring>

#include "bpp/bpp_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Rounds up to a multiple of the pointer size, a power of two as the mask needs. With 8-byte
// pointers 41 becomes 48 and 48 stays 48. Data copied behind a message record starts at such an
// offset.
constexpr size_t align(size_t n) { return (n + alignof(void*) - 1) & ~(alignof(void*) - 1); }

// Reads at most max bytes, so a longer or unterminated text is cut to max characters; null counts
// as empty.
size_t text_len(const char* p, size_t max) { return p == nullptr ? 0 : strnlen(p, max); }

// Copies a text behind the message at *p_at; none for none.
char* copy_text(uint8_t** p_at, const char* p, size_t n) {
  if (p == nullptr) return nullptr;
  // The caller must have sized the message for n + 1 bytes here. The returned pointer lies inside
  // the message, so it lives exactly as long as the message does.
  char* d = reinterpret_cast<char*>(*p_at);
  std::memcpy(d, p, n);
  // The source may have been cut at n, so the terminator is written rather than copied.
  d[n] = 0;
  *p_at += n + 1;
  return d;
}

// Posts a message that has no data beyond its head. The meaning of request depends on the event;
// false means that no buffer was had and nothing was posted.
bool post_plain(uint16_t event, uint8_t channel, uint8_t handle, uint16_t request) {
  tBPP_MSG* m = bpp_alloc_msg(event, channel, handle, sizeof(tBPP_MSG));
  if (m == nullptr) return false;
  m->request = request;
  bpp_send_msg(m);
  return true;
}

// A request record with up to two texts copied behind.
tBPP_GET_MSG* get_msg(uint16_t event, uint8_t channel, uint8_t handle, uint8_t op, const char* t1, const char* t2,
                      size_t max) {
  // Each text is cut to max on its own.
  const size_t n1 = text_len(t1, max), n2 = text_len(t2, max);
  // A given text takes its length plus a terminator, an absent one nothing: "abc" and null add 4
  // bytes. An empty but given text still takes 1 byte, so the receiver can tell it from none.
  const size_t size = align(sizeof(tBPP_GET_MSG)) + (t1 ? n1 + 1 : 0) + (t2 ? n2 + 1 : 0);
  // Checked while the size is still a size_t, since the cast to 16 bits below would wrap a larger
  // one.
  if (size > GKI_MAX_BUF_SIZE) return nullptr;
  tBPP_MSG* m = bpp_alloc_msg(event, channel, handle, static_cast<uint16_t>(size));
  if (m == nullptr) return nullptr;
  // The operation travels in the request field, where bpp_ca_proc_soap_get reads it back.
  m->request = op;
  auto* g = reinterpret_cast<tBPP_GET_MSG*>(m);
  uint8_t* at = reinterpret_cast<uint8_t*>(m) + align(sizeof(tBPP_GET_MSG));
  // copy_text moves the write position on, so the second text lands right behind the first one's
  // terminator.
  g->p_text = copy_text(&at, t1, n1);
  g->p_text2 = copy_text(&at, t2, n2);
  return g;
}

// Posts a request that needs only a job id and an attribute mask. It goes out under the sender's
// handle, and success means posted, not answered.
tBPP_STATUS post_get(uint8_t channel, uint8_t op, uint32_t job_id, uint32_t mask) {
  tBPP_GET_MSG* g = get_msg(BPP_CL_API_GET_EVT, channel, BPP_SND_HANDLE, op, nullptr, nullptr, 0);
  if (g == nullptr) return BPP_NO_RESOURCES;
  g->job_id = job_id;
  g->attr_mask = mask;
  bpp_send_msg(g);
  return BPP_SUCCESS;
}

// Posts a printer's answer in one of two forms: an attribute list is turned into a message by
// bpp_snd_soap, anything else becomes a plain record with at most one text. When no message can be
// had the answer is dropped and the caller is not told.
void post_rsp(uint8_t handle, uint8_t channel, uint8_t op, uint32_t job_id, const char* p_text, uint16_t op_status,
              const tBPP_ATTR_LIST* p_list) {
  tBPP_MSG* m = nullptr;
  if (p_list != nullptr) {
    m = bpp_snd_soap(handle, channel, op, op_status, p_list);
    if (m == nullptr) return;
  } else {
    tBPP_GET_MSG* g = get_msg(BPP_SR_API_GET_RSP_EVT, channel, handle, op, p_text, nullptr, BPP_TEXT_LEN);
    if (g == nullptr) return;
    m = &g->hdr;
    m->op_status = op_status;
  }
  // Written through the tBPP_GET_MSG layout in both cases, so the message bpp_snd_soap returns
  // must be large enough for that record and begin with it.
  reinterpret_cast<tBPP_GET_MSG*>(m)->job_id = job_id;
  bpp_send_msg(m);
}

}  // namespace

void BPP_StartSender(const tBPP_SND_START* p_start) {
  if (p_start == nullptr) return;
  if (bpp_trc() > 4) LogMsg(kDbg, "msg_size: %d", static_cast<int>(sizeof(tBPP_START_MSG)));
  tBPP_MSG* m = bpp_alloc_msg(BPP_CL_API_START_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, sizeof(tBPP_START_MSG));
  if (m == nullptr) return;
  // The whole record is copied, so the caller's may go away once the call returns; the call-outs
  // and the callback in it must stay valid while the sender runs.
  reinterpret_cast<tBPP_START_MSG*>(m)->snd = *p_start;
  bpp_send_msg(m);
}

void BPP_StopSender() { post_plain(BPP_CL_API_STOP_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, 0); }
// The request value does not matter here: bpp_sts_clt_start ignores the message it gets and sets
// the service number itself.
void BPP_ConnStatusService() { post_plain(BPP_CL_API_START_EVT, BPP_STATUS_CHANNEL, BPP_SND_HANDLE, 0); }
void BPP_DisconnStatusService() { post_plain(BPP_CL_API_STOP_EVT, BPP_STATUS_CHANNEL, BPP_SND_HANDLE, 0); }

tBPP_STATUS BPP_CreateJob(const tBPP_JOB_PARAMS* p_params, bool precise) {
  tBPP_GET_MSG* g = get_msg(BPP_CL_API_GET_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE,
                            precise ? BPP_OP_CREATE_PREC_JOB : BPP_OP_CREATE_JOB, nullptr, nullptr, 0);
  // Lack of a buffer is reported as BPP_INVALID here, while the other requests return
  // BPP_NO_RESOURCES.
  if (g == nullptr) return BPP_INVALID;
  // The list is built in the caller's context, so the message carries the built list and not
  // p_params. Its entry and text buffers are separate from the message and are freed by whoever
  // consumes the list.
  bpp_build_soap_req(&g->list, p_params);
  bpp_send_msg(g);
  return BPP_SUCCESS;
}

tBPP_STATUS BPP_SendDoc(uint32_t job_id, const char* p_file_name, const char* p_mime_type, uint8_t ref_obj) {
  if (bpp_trc() > 4)
    LogMsg(kDbg, "BPP_SendDoc(): p_mime_type [%s], p_file_name [%s]", p_mime_type ? p_mime_type : "",
           p_file_name ? p_file_name : "");
  constexpr size_t kMax = 294;  // the longest path
  const size_t n1 = text_len(p_file_name, kMax), n2 = text_len(p_mime_type, kMax);
  // Room for both terminators is counted even when a text is null; copy_text then leaves that byte
  // unused.
  const size_t size = align(sizeof(tBPP_PUT_MSG)) + n1 + 1 + n2 + 1;
  tBPP_MSG* m = bpp_alloc_msg(BPP_CL_API_PUT_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, static_cast<uint16_t>(size));
  if (m == nullptr) return BPP_NO_RESOURCES;
  auto* p = reinterpret_cast<tBPP_PUT_MSG*>(m);
  // A job id of 0 is allowed: bpp_ca_put then sends the document without a job id parameter.
  p->job_id = job_id;
  p->ref_obj = ref_obj;
  uint8_t* at = reinterpret_cast<uint8_t*>(m) + align(sizeof(tBPP_PUT_MSG));
  p->p_name = copy_text(&at, p_file_name, n1);
  p->p_mime = copy_text(&at, p_mime_type, n2);
  bpp_send_msg(m);
  return BPP_SUCCESS;
}

tBPP_STATUS BPP_GetEvent(uint32_t job_id) { return post_get(BPP_STATUS_CHANNEL, BPP_OP_GET_EVENT, job_id, 0); }

tBPP_STATUS BPP_GetPrAttrs(uint32_t attr_mask, uint8_t channel) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_GetPrAttrs() attr_mask: %08x", attr_mask);
  return post_get(channel, BPP_OP_GET_PR_ATTRS, 0, attr_mask);
}

tBPP_STATUS BPP_GetJobAttrs(uint32_t attr_mask, uint32_t job_id, uint8_t channel) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_GetJobAttrs() attr_mask: [%08x]", attr_mask);
  return post_get(channel, BPP_OP_GET_JOB_ATTRS, job_id, attr_mask);
}

// get_msg is used for its copying of a text; the copy is then moved to the field the request
// builder is given.
tBPP_STATUS BPP_GetMargin(const char* p_media_size, uint16_t media_type) {
  tBPP_GET_MSG* g = get_msg(BPP_CL_API_GET_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, BPP_OP_GET_MARGINS, p_media_size,
                            nullptr, BPP_TEXT_LEN);
  if (g == nullptr) return BPP_NO_RESOURCES;
  g->media_type = media_type;
  g->p_media_size = g->p_text;
  // Cleared so that the size is found under one field only.
  g->p_text = nullptr;
  bpp_send_msg(g);
  return BPP_SUCCESS;
}

tBPP_STATUS BPP_AbortDoc(uint32_t job_id, uint8_t channel) {
  // Id 0 stands for the document being sent: its transfer is aborted, always on the job channel
  // whatever channel says. Another id asks the printer to cancel that job by a SOAP request on the
  // given channel.
  if (job_id == 0)
    return post_plain(BPP_CL_API_ABORT_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, 0) ? BPP_SUCCESS : BPP_NO_RESOURCES;
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_AbortDoc(): job_id [%d]", job_id);
  return post_get(channel, BPP_OP_CANCEL_JOB, job_id, 0);
}

tBPP_STATUS BPP_AuthRsp(const tBPP_AUTH_RSP* p_rsp) {
  // A length counts only together with its pointer, so a null p_rsp or a null field gives length 0
  // and is never read. With a null p_rsp an answer without password and user id is still posted.
  const uint8_t pw_len = (p_rsp != nullptr && p_rsp->p_password != nullptr) ? p_rsp->password_len : 0;
  const uint8_t uid_len = (p_rsp != nullptr && p_rsp->p_userid != nullptr) ? p_rsp->userid_len : 0;
  const size_t size = align(sizeof(tBPP_AUTH_MSG)) + pw_len + uid_len;
  tBPP_MSG* m = bpp_alloc_msg(BPP_CL_API_AUTHRSP_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, static_cast<uint16_t>(size));
  if (m == nullptr) return BPP_NO_RESOURCES;
  auto* a = reinterpret_cast<tBPP_AUTH_MSG*>(m);
  uint8_t* at = reinterpret_cast<uint8_t*>(m) + align(sizeof(tBPP_AUTH_MSG));
  if (pw_len != 0) {
    a->p_password = at;
    std::memcpy(at, p_rsp->p_password, pw_len);
    // The user id follows the password without a gap or terminator; the two lengths are what
    // separates them.
    at += pw_len;
  }
  if (uid_len != 0) {
    a->p_userid = at;
    std::memcpy(at, p_rsp->p_userid, uid_len);
  }
  a->password_len = pw_len;
  a->userid_len = uid_len;
  bpp_send_msg(m);
  return BPP_SUCCESS;
}

tBPP_STATUS BPP_FreePrAttrMem(uint32_t free_flag, uint8_t channel) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_FreePrAttrMem()");
  tBPP_MSG* m = bpp_alloc_msg(BPP_CL_API_FREE_MEM_EVT, channel, BPP_SND_HANDLE, sizeof(tBPP_FREE_MSG));
  if (m == nullptr) return BPP_NO_RESOURCES;
  // The flag decides in the protocol task: bpp_ca_free_mem releases the attribute buffer only when
  // it is not 0.
  reinterpret_cast<tBPP_FREE_MSG*>(m)->free_flag = free_flag;
  bpp_send_msg(m);
  return BPP_SUCCESS;
}

void BPP_GetRefObjRsp(const char* p_path) {
  // Handle 1 is the one bpp_ca_put gives the sender's referenced-object server.
  tBPP_GET_MSG* g = get_msg(BPP_SR_API_GET_RSP_EVT, BPP_OBJECT_CHANNEL, 1, BPP_OP_REF_OBJ, p_path, nullptr, 294);
  if (g != nullptr) bpp_send_msg(g);
}

// ---- Printer role ----------------------------------------------------------------

void BPP_StartPrinter(const tBPP_PR_START* p_start) {
  if (p_start == nullptr) return;
  tBPP_MSG* m = bpp_alloc_msg(BPP_SR_API_START_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, sizeof(tBPP_START_MSG));
  if (m == nullptr) return;
  // The same event starts and stops the printer; request tells them apart, 0 here and 1 in
  // BPP_StopPrinter.
  m->request = 0;
  reinterpret_cast<tBPP_START_MSG*>(m)->pr = *p_start;
  bpp_send_msg(m);
}

void BPP_StopPrinter() { post_plain(BPP_SR_API_START_EVT, BPP_JOB_CHANNEL, BPP_SND_HANDLE, 1); }
// Closes a single printer job by its handle, while BPP_StopPrinter addresses the setup handle.
void BPP_PrClose(uint8_t handle) { post_plain(BPP_SR_API_STOP_EVT, BPP_JOB_CHANNEL, handle, 0); }

void BPP_Password(uint8_t handle, const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid,
                  uint8_t userid_len) {
  // The lengths are settled before anything uses them: a null pointer forces 0, and a longer value
  // is cut to the OBEX limit. The trace, the message size and the copies below all rely on this.
  if (p_password == nullptr) password_len = 0;
  if (p_userid == nullptr) userid_len = 0;
  if (password_len > OBX_MAX_AUTH_KEY_SIZE) password_len = OBX_MAX_AUTH_KEY_SIZE;
  if (userid_len > OBX_MAX_AUTH_USER_SIZE) userid_len = OBX_MAX_AUTH_USER_SIZE;
  // The user id has no terminator, so the trace bounds it by its length.
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_Password(): user id [%.*s]", userid_len, p_userid ? (const char*)p_userid : "");
  const size_t size = align(sizeof(tBPP_AUTH_MSG)) + password_len + userid_len;
  tBPP_MSG* m = bpp_alloc_msg(BPP_SR_API_PASSWORD_EVT, BPP_JOB_CHANNEL, handle, static_cast<uint16_t>(size));
  if (m == nullptr) return;
  auto* a = reinterpret_cast<tBPP_AUTH_MSG*>(m);
  uint8_t* at = reinterpret_cast<uint8_t*>(m) + align(sizeof(tBPP_AUTH_MSG));
  if (p_password != nullptr) {
    a->p_password = at;
    std::memcpy(at, p_password, password_len);
    at += password_len;
  }
  if (userid_len != 0) {
    a->p_userid = at;
    std::memcpy(at, p_userid, userid_len);
  }
  a->password_len = password_len;
  a->userid_len = userid_len;
  bpp_send_msg(m);
}

void BPP_NameRsp(uint8_t handle, const char* p_name, uint8_t obx_rsp) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_NameRsp(): name [%s], obx_rsp [x%x]", p_name ? p_name : "", obx_rsp);
  tBPP_MSG* m = bpp_alloc_msg(BPP_SR_API_PUT_RSP_EVT, BPP_JOB_CHANNEL, handle, sizeof(tBPP_NAME_MSG));
  if (m == nullptr) return;
  m->op_status = obx_rsp;
  auto* n = reinterpret_cast<tBPP_NAME_MSG*>(m);
  // At most one byte less than the field is copied, so the last byte of name is never written
  // here.
  if (p_name != nullptr) std::memcpy(n->name, p_name, text_len(p_name, sizeof n->name - 1));
  bpp_send_msg(m);
}

void BPP_CreateJobRsp(uint8_t handle, uint32_t job_id, uint16_t op_status) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_CreateJobRsp(): job_id [%d], op_stat [%d]", job_id, op_status);
  post_rsp(handle, BPP_JOB_CHANNEL, BPP_OP_CREATE_JOB, job_id, nullptr, op_status, nullptr);
}

void BPP_CreatePreciseJobRsp(uint8_t handle, uint32_t job_id, uint16_t op_status) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_CreatePreciseJobRsp(): job_id [%d], op_stat [%d]", job_id, op_status);
  post_rsp(handle, BPP_JOB_CHANNEL, BPP_OP_CREATE_PREC_JOB, job_id, nullptr, op_status, nullptr);
}

void BPP_CancelJobRsp(uint8_t handle, uint8_t channel, uint32_t job_id, uint16_t op_status) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_CancelJobRsp(): job_id [%d], op_stat [%d]", job_id, op_status);
  post_rsp(handle, channel, BPP_OP_CANCEL_JOB, job_id, nullptr, op_status, nullptr);
}

void BPP_GetMarginsRsp(uint8_t handle, const char* p_margins, uint16_t op_status) {
  if (bpp_trc() > 4) LogMsg(kDbg, "BPP_GetMarginsRsp(): margins [%s], op_stat [%d]", p_margins ? p_margins : "", op_status);
  post_rsp(handle, BPP_JOB_CHANNEL, BPP_OP_GET_MARGINS, 0, p_margins, op_status, nullptr);
}

void BPP_GetPrAttrsRsp(uint8_t handle, uint8_t channel, const tBPP_ATTR_LIST* p_list, uint16_t op_status) {
  // A null list is replaced by one without entries, so that post_rsp still takes the SOAP path and
  // the peer gets an attribute answer rather than a plain record. The other two attribute answers
  // do the same.
  static const tBPP_ATTR_LIST kEmpty{};
  post_rsp(handle, channel, BPP_OP_GET_PR_ATTRS, 0, nullptr, op_status, p_list ? p_list : &kEmpty);
}

void BPP_GetJobAttrsRsp(uint8_t handle, uint8_t channel, uint32_t job_id, const tBPP_ATTR_LIST* p_list,
                        uint16_t op_status) {
  static const tBPP_ATTR_LIST kEmpty{};
  post_rsp(handle, channel, BPP_OP_GET_JOB_ATTRS, job_id, nullptr, op_status, p_list ? p_list : &kEmpty);
}

void BPP_GetEventRsp(uint8_t handle, const tBPP_ATTR_LIST* p_list, uint16_t op_status) {
  static const tBPP_ATTR_LIST kEmpty{};
  post_rsp(handle, BPP_STATUS_CHANNEL, BPP_OP_GET_EVENT, 0, nullptr, op_status, p_list ? p_list : &kEmpty);
}

// Request 2 is the service number that bpp_ca_init_sdp maps to the referenced-object service.
void BPP_ConRefObjService(uint8_t handle) { post_plain(BPP_CL_API_START_EVT, BPP_OBJECT_CHANNEL, handle, 2); }
void BPP_DisconRefObjService(uint8_t handle) { post_plain(BPP_CL_API_STOP_EVT, BPP_OBJECT_CHANNEL, handle, 0); }
void BPP_Abort(uint8_t handle) { post_plain(BPP_CL_API_ABORT_EVT, BPP_OBJECT_CHANNEL, handle, 0); }

void BPP_GetRefObj(uint8_t handle, const char* p_obj_id, const char* p_file, uint32_t offset, uint32_t count,
                   uint8_t size) {
  if (bpp_trc() > 4)
    LogMsg(kDbg, "BPP_GetRefObj(): p_obj_id [%s], offset [%d], count [%d], size [%d]", p_obj_id ? p_obj_id : "",
           offset, count, size);
  // The object id becomes p_text and the local file p_text2; each is cut at 294 characters. If the
  // two do not fit into one buffer, nothing is posted.
  tBPP_GET_MSG* g = get_msg(BPP_CL_API_GET_EVT, BPP_OBJECT_CHANNEL, handle, BPP_OP_REF_OBJ, p_obj_id, p_file, 294);
  if (g == nullptr) return;
  g->offset = offset;
  g->count = count;
  g->size_wanted = size;
  bpp_send_msg(g);
}
