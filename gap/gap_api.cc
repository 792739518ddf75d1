// GAP's device-control wrappers: thin calls of the device manager with its
// results mapped to GAP's, completions dispatched through two request
// records, and the search for an address by name.
#include <cstring>

#include "gap/gap_int.h"
#include "runtime/gki/scrutil.h"

// Turns requests for inquiries, discovery, remote names, device class, scan modes and pairing into
// calls of the device manager, and maps its statuses to GAP's codes where a wrapper returns one.
// An asynchronous request takes a record in gap_cb.blk, passes the callback bound to that record's
// index, and keeps the record only if the request was started; btm_cback later frees it and calls
// the user. The search by name runs beside this on its own state in findaddr_cb: one inquiry, then
// one name request at a time. Everything here shares gap_cb, so GAP_Init must run before the rest.
tGAP_CB gap_cb;

// Atomic because trace calls also run in the tasks that read channel data, while the level may be
// changed elsewhere. Relaxed order is enough: no other data depends on the level.
uint8_t gap_trace_level() { return std::atomic_ref<uint8_t>(gap_cb.trace_level).load(std::memory_order_relaxed); }

// 0xFF changes nothing and so serves as a query; any other value is stored. Either way the level
// now in force is returned.
uint8_t GAP_SetTraceLevel(uint8_t new_level) {
  std::atomic_ref<uint8_t> level(gap_cb.trace_level);
  if (new_level != 0xFF) level.store(new_level, std::memory_order_relaxed);
  return level.load(std::memory_order_relaxed);
}

namespace {

void btm_cback(uint16_t index, void* p_data);

// The inquiry's completion has its own type; it reaches the same dispatch.
void gap_btm_inq_cback0(tBTM_INQ_CMPL* p) { btm_cback(0, p); }
void gap_btm_inq_cback1(tBTM_INQ_CMPL* p) { btm_cback(1, p); }
// The inquiry completion carries no user pointer, so the record is told by which function is
// called. Entry i must pass i to btm_cback. A larger GAP_MAX_BLOCKS would leave null entries here
// until a function is added for each new record, and gap_cb.btm_cback needs the same.
tBTM_INQ_CMPL_CB* const gap_btm_inq_cback[GAP_MAX_BLOCKS] = {gap_btm_inq_cback0, gap_btm_inq_cback1};

// Completes the request held in record index: builds the data for its event type, frees the
// record, then calls the user. For inquiry and name events the data is a local of this function,
// so the user must copy what it wants to keep before returning.
void btm_cback(uint16_t index, void* p_data) {
  if (index >= GAP_MAX_BLOCKS) return;
  tGAP_REQ* p_cb = &gap_cb.blk[index];
  // A completion that arrives after its request was cancelled finds the record free and is
  // dropped.
  if (!p_cb->in_use) return;
  tGAP_INQ_CMPL inq_cmpl{};
  tBTM_REMOTE_DEV_NAME name{};
  void* p_out = p_data;
  switch (p_cb->event) {
    case GAP_EVT_DISCOVERY_COMPLETE: {
      // The result is read for the trace only; the user gets the device manager's pointer
      // unchanged, null included. A null pointer is traced as 0xFFFF.
      const uint16_t sdp_result = p_data != nullptr ? *static_cast<const uint16_t*>(p_data) : 0xFFFF;
      if (sdp_result != 0) {
        GAP_TRACE_EVENT("   GAP Discovery Complete Event(SDP Result: 0x%04x)", sdp_result);
      } else {
        GAP_TRACE_EVENT("   GAP Discovery Successfully Completed");
      }
      break;
    }
    case GAP_EVT_REM_NAME_COMPLETE:
      if (p_data != nullptr) std::memcpy(&name, p_data, sizeof name);
      // The status is mapped in the local copy, so the device manager's own record keeps its
      // original value.
      name.status = gap_convert_btm_status(static_cast<tBTM_STATUS>(name.status));
      GAP_TRACE_EVENT("   GAP Remote Name Complete Event (status 0x%04x)", name.status);
      p_out = &name;
      break;
    case GAP_EVT_INQUIRY_COMPLETE: {
      const auto* p_inq = static_cast<const tBTM_INQ_CMPL*>(p_data);
      // The device manager's error code is not passed on: whatever is not BTM_SUCCESS, a null
      // record included, becomes GAP_ST_FAILED.
      inq_cmpl.status = p_inq != nullptr && p_inq->status == BTM_SUCCESS ? GAP_ST_SUCCESS : GAP_ST_FAILED;
      inq_cmpl.num_results = p_inq != nullptr ? p_inq->num_resp : 0;
      GAP_TRACE_EVENT("   GAP Inquiry Complete Event (Status 0x%04x, Result(s) %d)", inq_cmpl.status,
                      inq_cmpl.num_results);
      p_out = &inq_cmpl;
      break;
    }
    default:
      break;
  }
  // Both values are saved because gap_free_cb clears the callback, and a request started from the
  // user's callback may overwrite the event.
  tGAP_CALLBACK* p_cback = p_cb->p_cback;
  const uint16_t event = p_cb->event;
  // Freed first: the callback may start the next request on this record.
  gap_free_cb(p_cb);
  if (p_cback != nullptr) p_cback(event, p_out);
}

// Ends a search by name. The shared state is cleared before the callback, so the callback can
// start another search without getting GAP_ST_BUSY. It is given the local copy, which such a
// search cannot change.
void find_addr_report(tGAP_STATUS status, const uint8_t* bd_addr) {
  tGAP_FINDADDR_CB& f = gap_cb.findaddr_cb;
  tGAP_FINDADDR_RESULTS res{};
  res.status = status;
  // Without a match bd_addr is null and the reported address stays all zero. With one, the address
  // is copied out of the inquiry entry before p_cur_inq is dropped.
  if (bd_addr != nullptr) bdcpy(res.bd_addr, bd_addr);
  tGAP_CALLBACK* p_cback = f.p_cback;
  f.p_cback = nullptr;
  f.in_use = FALSE;
  f.p_cur_inq = nullptr;
  f.results = res;
  if (p_cback != nullptr) p_cback(GAP_EVT_FIND_ADDR_COMPLETE, &res);
}

// Asks the next inquiry entry (the first when p_prev is null) for its name.
void find_addr_ask_next(tBTM_INQ_INFO* p_prev) {
  tGAP_FINDADDR_CB& f = gap_cb.findaddr_cb;
  f.p_cur_inq = p_prev == nullptr ? BTM_InqDbFirst() : BTM_InqDbNext(p_prev);
  // The end of the inquiry entries, or none at all, means that no device had the name.
  if (f.p_cur_inq == nullptr) {
    find_addr_report(GAP_ST_NO_RESULTS, nullptr);
    return;
  }
  // The answer comes to gap_find_addr_name_cb, which either reports or calls back here with the
  // current entry. The walk is thus driven by completions, with one name request under way at a
  // time.
  const tBTM_STATUS st = BTM_ReadRemoteDeviceName(f.p_cur_inq->results.remote_bd_addr, gap_find_addr_name_cb);
  // Anything but BTM_CMD_STARTED ends the search here. An immediate BTM_SUCCESS is reported as
  // GAP_ST_FAILED, since mapping it straight would tell the user of a success with no address.
  if (st != BTM_CMD_STARTED) find_addr_report(st == BTM_SUCCESS ? tGAP_STATUS{GAP_ST_FAILED} : gap_convert_btm_status(st), nullptr);
}

}  // namespace

void gap_btm_cback0(void* p1) { btm_cback(0, p1); }
void gap_btm_cback1(void* p1) { btm_cback(1, p1); }

void GAP_Init() {
  // Clears the request records, the search, the inquiry cursor and the channels together, so it
  // must come before the assignments below and before gap_conn_init, which fills in its part.
  std::memset(&gap_cb, 0, sizeof gap_cb);
  gap_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  gap_cb.btm_cback[0] = gap_btm_cback0;
  gap_cb.btm_cback[1] = gap_btm_cback1;
  gap_conn_init();
}

// The request functions depend on BTM_CMD_STARTED keeping a code of its own: they free their
// record on any other result, GAP_ST_SUCCESS included. Codes not listed become GAP_ST_FAILED.
tGAP_STATUS gap_convert_btm_status(tBTM_STATUS btm_status) {
  switch (btm_status) {
    case BTM_SUCCESS: return GAP_ST_SUCCESS;
    case BTM_CMD_STARTED: return GAP_ST_STARTED;
    case BTM_BUSY: return GAP_ST_BUSY;
    case BTM_NO_RESOURCES: return GAP_ST_FAILED;
    case BTM_MODE_UNSUPPORTED:
    case BTM_ILLEGAL_VALUE: return GAP_ST_BAD_PARAM;
    case BTM_WRONG_MODE: return GAP_ST_WRONG_MODE;
    case BTM_UNKNOWN_ADDR: return GAP_ST_UNKNOWN_DEVICE;
    case BTM_DEVICE_TIMEOUT: return GAP_ST_CONN_FAILED;
    default: return GAP_ST_FAILED;
  }
}

// ---- Request records ----

tGAP_REQ* gap_allocate_cb() {
  // Takes the first free record, or returns null when all are in use, which callers turn into
  // GAP_ST_NO_RESOURCES. Old callbacks are cleared here, as gap_free_cb leaves p_inq_cback behind.
  for (uint8_t i = 0; i < GAP_MAX_BLOCKS; ++i) {
    tGAP_REQ* p = &gap_cb.blk[i];
    if (p->in_use) continue;
    p->p_cback = nullptr;
    p->p_inq_cback = nullptr;
    p->event = 0;
    // The index picks the callback given to the device manager, and so the record that btm_cback
    // completes.
    p->index = i;
    p->in_use = TRUE;
    return p;
  }
  return nullptr;
}

void gap_free_cb(tGAP_REQ* p_cb) {
  if (p_cb == nullptr) return;
  p_cb->in_use = FALSE;
  p_cb->p_cback = nullptr;
}

// A freed record keeps its last event number, so in_use has to be tested along with it.
BOOLEAN gap_is_service_busy(uint16_t request) {
  for (const tGAP_REQ& r : gap_cb.blk)
    if (r.in_use && r.event == request) return TRUE;
  return FALSE;
}

// Hands one found device to every inquiry record that has a results callback. The users get the
// device manager's own record, not a copy.
void gap_inq_results_cb(tBTM_INQ_RESULTS* p_results, uint8_t*) {
  if (p_results == nullptr) return;
  const uint8_t* a = p_results->remote_bd_addr;
  const uint8_t* c = p_results->dev_class;
  GAP_TRACE_EVENT("GAP Inquiry Results Callback (bdaddr [%02x%02x%02x%02x%02x%02x])", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
  GAP_TRACE_EVENT("                             (COD [%02x%02x%02x], clkoff 0x%04x)", c[0], c[1], c[2],
                  p_results->clock_offset);
  for (tGAP_REQ& r : gap_cb.blk) {
    if (r.in_use && r.event == GAP_EVT_INQUIRY_COMPLETE && r.p_inq_cback != nullptr)
      r.p_inq_cback(GAP_EVT_INQUIRY_RESULTS_EVT, p_results);
  }
}

// ---- Class of device ----

tGAP_STATUS GAP_SetDeviceClass(const tGAP_COD* p_cod, uint8_t cmd) {
  // Reads the current class, changes the parts that cmd names and writes all three bytes back. For
  // example, current bytes 5A 42 0C split into service 0x5A40, major 0x02 and minor 0x0C; adding
  // service 0x0020 gives 0x5A60, written back as 5A 62 0C.
  if (p_cod == nullptr) return GAP_ST_BAD_PARAM;
  const uint8_t* cur = BTM_ReadDeviceClass();
  DEV_CLASS dev{};
  // With no current class the change starts from all zeros.
  if (cur != nullptr) std::memcpy(dev, cur, DEV_CLASS_LEN);
  uint16_t service = static_cast<uint16_t>(dev[0] << 8 | (dev[1] & 0xE0));
  uint8_t major = dev[1] & 0x1F;
  uint8_t minor = dev[2] & 0xFC;
  // The low 5 bits of the service field are the major class's, not services.
  const uint16_t rec_service = p_cod->service & 0xFFE0;
  switch (cmd) {
    case GAP_COD_CMD_MAJOR_MINOR:
      major = p_cod->major & 0x1F;
      minor = p_cod->minor & 0xFC;
      break;
    case GAP_COD_CMD_ADD_SERVICES:
      service |= rec_service;
      break;
    case GAP_COD_CMD_CLEAR_SERVICES:
      service &= static_cast<uint16_t>(~rec_service);
      break;
    // Services are added to the current ones here, while GAP_COD_CMD_REPLACE below drops those not
    // in p_cod.
    case GAP_COD_CMD_ALL:
      major = p_cod->major & 0x1F;
      minor = p_cod->minor & 0xFC;
      service |= rec_service;
      break;
    case GAP_COD_CMD_REPLACE:
      major = p_cod->major & 0x1F;
      minor = p_cod->minor & 0xFC;
      service = p_cod->service & 0xFFE0;
      break;
    default:
      return GAP_ST_BAD_PARAM;
  }
  dev[0] = static_cast<uint8_t>(service >> 8);
  dev[1] = static_cast<uint8_t>((service & 0xE0) | major);
  // The two format bits are not part of tGAP_COD; they are carried over from the current class.
  dev[2] = static_cast<uint8_t>(minor | (dev[2] & 0x03));
  return gap_convert_btm_status(BTM_SetDeviceClass(dev));
}

tGAP_STATUS GAP_ReadDeviceClass(tGAP_COD* p_cod) {
  if (p_cod == nullptr) return GAP_ST_BAD_PARAM;
  const uint8_t* dev = BTM_ReadDeviceClass();
  *p_cod = {};
  // A class that is not known is still a success, with all fields zero.
  if (dev == nullptr) return GAP_ST_SUCCESS;
  p_cod->minor = dev[2] & 0xFC;
  p_cod->major = dev[1] & 0x1F;
  p_cod->service = static_cast<uint16_t>(dev[0] << 8 | (dev[1] & 0xE0));
  return GAP_ST_SUCCESS;
}

// ---- Inquiry, discovery, names ----

tGAP_STATUS GAP_GetRemoteDeviceName(const BD_ADDR addr, tGAP_CALLBACK* callback) {
  tGAP_REQ* p = gap_allocate_cb();
  if (p == nullptr) return GAP_ST_NO_RESOURCES;
  // The record is filled before the device manager is called, so that a completion finds its
  // callback and event type. If the request does not start, the record is freed and the returned
  // status is the user's only answer.
  p->p_cback = callback;
  p->event = GAP_EVT_REM_NAME_COMPLETE;
  const tGAP_STATUS st = gap_convert_btm_status(BTM_ReadRemoteDeviceName(addr, gap_cb.btm_cback[p->index]));
  if (st != GAP_ST_STARTED) gap_free_cb(p);
  return st;
}

tGAP_STATUS GAP_StartDiscovery(tGAP_CALLBACK* callback) {
  tGAP_REQ* p = gap_allocate_cb();
  if (p == nullptr) return GAP_ST_NO_RESOURCES;
  p->p_cback = callback;
  p->event = GAP_EVT_DISCOVERY_COMPLETE;
  const tGAP_STATUS st = gap_convert_btm_status(BTM_StartDiscovery(gap_cb.btm_cback[p->index], nullptr));
  if (st != GAP_ST_STARTED) gap_free_cb(p);
  return st;
}

tGAP_STATUS GAP_StartInquiry(const tBTM_INQ_PARAMS* p_inq_parms, tGAP_CALLBACK* p_results_cb,
                             tGAP_CALLBACK* p_cmpl_cb) {
  if (p_inq_parms == nullptr) return GAP_ST_BAD_PARAM;
  if (p_inq_parms->mode > BTM_LIMITED_INQUIRY) return GAP_ST_BAD_MODE;
  // The accepted duration is 1 to 48, both included; 0 and 49 are refused.
  if (p_inq_parms->duration < 1 || p_inq_parms->duration > 48) return GAP_ST_BAD_TIMING;
  tGAP_REQ* p = gap_allocate_cb();
  if (p == nullptr) return GAP_ST_NO_RESOURCES;
  p->p_cback = p_cmpl_cb;
  p->p_inq_cback = p_results_cb;
  p->event = GAP_EVT_INQUIRY_COMPLETE;
  const tGAP_STATUS st =
      gap_convert_btm_status(BTM_StartInquiry(p_inq_parms, gap_inq_results_cb, gap_btm_inq_cback[p->index]));
  if (st != GAP_ST_STARTED) gap_free_cb(p);
  return st;
}

// Results go to p_results_cb for as long as the periodic mode runs. There is no completion
// callback, so the record stays taken until GAP_CancelPeriodicInquiry.
tGAP_STATUS GAP_StartPeriodicInquiry(const tBTM_INQ_PARAMS* p_inq_parms, uint16_t min_time, uint16_t max_time,
                                     tGAP_CALLBACK* p_results_cb) {
  if (p_inq_parms == nullptr) return GAP_ST_BAD_PARAM;
  if (p_inq_parms->mode > BTM_LIMITED_INQUIRY) return GAP_ST_BAD_MODE;
  const uint8_t d = p_inq_parms->duration;
  // The times must rise strictly: duration < min_time < max_time. Duration 4 with 5 and 6 passes;
  // duration 5 with min_time 5 does not. The device manager below takes max_time before min_time.
  if (d < 1 || d > 48 || d >= min_time || min_time < 2 || min_time == 0xFFFF || min_time >= max_time || max_time < 3)
    return GAP_ST_BAD_TIMING;
  tGAP_REQ* p = gap_allocate_cb();
  if (p == nullptr) return GAP_ST_NO_RESOURCES;
  p->p_inq_cback = p_results_cb;
  p->event = GAP_EVT_INQUIRY_COMPLETE;
  const tGAP_STATUS st =
      gap_convert_btm_status(BTM_SetPeriodicInquiryMode(p_inq_parms, max_time, min_time, gap_inq_results_cb));
  if (st != GAP_ST_STARTED) gap_free_cb(p);
  return st;
}

namespace {
// Frees the first inquiry record without calling the user. Plain and periodic inquiries carry the
// same event and are not told apart. GAP_ST_NO_RESOURCES means there was no such record.
tGAP_STATUS free_inquiry_record() {
  for (tGAP_REQ& r : gap_cb.blk) {
    if (r.in_use && r.event == GAP_EVT_INQUIRY_COMPLETE) {
      gap_free_cb(&r);
      return GAP_ST_SUCCESS;
    }
  }
  return GAP_ST_NO_RESOURCES;
}
}  // namespace

tGAP_STATUS GAP_CancelInquiry() {
  const tGAP_STATUS st = gap_convert_btm_status(BTM_CancelInquiry());
  // If the device manager refuses, the record is kept, as the inquiry may still report through it.
  if (st != GAP_ST_SUCCESS) return st;
  return free_inquiry_record();
}

tGAP_STATUS GAP_CancelPeriodicInquiry() {
  const tGAP_STATUS st = gap_convert_btm_status(BTM_CancelPeriodicInquiry());
  if (st != GAP_ST_SUCCESS) return st;
  return free_inquiry_record();
}

tGAP_STATUS GAP_GetFirstInquiryResult(tBTM_INQ_RESULTS* p_results) {
  if (p_results == nullptr) return GAP_ST_BAD_PARAM;
  // The cursor lives in gap_cb, so there is one walk for all users: calling this restarts it for
  // everybody.
  gap_cb.cur_inqptr = BTM_InqFirstResult();
  if (gap_cb.cur_inqptr == nullptr) {
    GAP_TRACE_EVENT("GAP_FirstInqResults:  No BD_ADDRs Found");
    std::memset(p_results, 0, sizeof *p_results);
    return GAP_ST_NO_RESULTS;
  }
  *p_results = gap_cb.cur_inqptr->results;
  const uint8_t* a = p_results->remote_bd_addr;
  GAP_TRACE_EVENT("GAP_GetFirstInqResult %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return GAP_ST_SUCCESS;
}

tGAP_STATUS GAP_GetNextInquiryResult(tBTM_INQ_RESULTS* p_results) {
  if (p_results == nullptr) return GAP_ST_BAD_PARAM;
  // A null cursor means no walk has begun or the last one reached its end. After
  // GAP_ST_NO_RESULTS, the next call therefore starts again at the first result.
  if (gap_cb.cur_inqptr == nullptr) return GAP_GetFirstInquiryResult(p_results);
  gap_cb.cur_inqptr = BTM_InqNextResult(gap_cb.cur_inqptr);
  if (gap_cb.cur_inqptr == nullptr) {
    GAP_TRACE_EVENT("GAP_NextInqResults:  No BD_ADDRs Found");
    std::memset(p_results, 0, sizeof *p_results);
    return GAP_ST_NO_RESULTS;
  }
  *p_results = gap_cb.cur_inqptr->results;
  const uint8_t* a = p_results->remote_bd_addr;
  GAP_TRACE_EVENT("GAP_GetNextInqResult %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return GAP_ST_SUCCESS;
}

// ---- Scan modes, pairing, security ----

tGAP_STATUS GAP_SetConnectableMode(uint16_t mode, uint16_t duration, uint16_t interval) {
  return gap_convert_btm_status(BTM_SetConnectability(mode, duration, interval));
}
tGAP_STATUS GAP_SetDiscoverableMode(uint16_t mode, uint16_t duration, uint16_t interval) {
  return gap_convert_btm_status(BTM_SetDiscoverability(mode, duration, interval));
}
uint16_t GAP_ReadConnectableMode(uint16_t* duration, uint16_t* interval) {
  return BTM_ReadConnectability(duration, interval);
}
uint16_t GAP_ReadDiscoverableMode(uint16_t* duration, uint16_t* interval) {
  return BTM_ReadDiscoverability(duration, interval);
}

tGAP_STATUS GAP_SetPairableMode(uint16_t mode, BOOLEAN connect_only_paired) {
  switch (mode) {
    case 1: {
      const tGAP_STATUS st = gap_convert_btm_status(BTM_SetConnectability(BTM_CONNECTABLE, 0, 0));
      // Pairing is switched on only after the device was made connectable. Mode 0 switches pairing
      // off and leaves the connectable mode alone.
      if (st == GAP_ST_SUCCESS) BTM_SetPairableMode(TRUE, connect_only_paired);
      return st;
    }
    case 0:
      BTM_SetPairableMode(FALSE, connect_only_paired);
      return GAP_ST_SUCCESS;
    default:
      GAP_TRACE_ERROR("GAP_SetPairableMode: illegal mode %d", mode);
      return GAP_ST_BAD_MODE;
  }
}

void GAP_SetDiscoveryParams(uint16_t num_uuid, const tSDP_UUID* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list) {
  BTM_SetDiscoveryParams(num_uuid, p_uuid_list, num_attr, p_attr_list);
}
void GAP_AuthorizeRsp(const BD_ADDR bd_addr, tBTM_STATUS res, const uint32_t* trusted_mask) {
  BTM_DeviceAuthorized(bd_addr, res, trusted_mask);
}
void GAP_PinRsp(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                const uint32_t* trusted_mask) {
  BTM_PINCodeReply(bd_addr, res, pin_len, p_pin, trusted_mask);
}
BOOLEAN GAP_SecRegister(const tBTM_APPL_INFO* p_cb_info) { return BTM_SecRegister(p_cb_info); }
// Returns the device manager's status as it is, unlike the wrappers that return tGAP_STATUS.
tBTM_STATUS GAP_Bond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask) {
  return BTM_SecBond(bd_addr, pin_len, p_pin, trusted_mask);
}
void GAP_SetSecurityMode(uint8_t sec_mode) { BTM_SetSecurityMode(sec_mode); }
tGAP_STATUS GAP_ReadLocalDeviceInfo() { return GAP_ST_UNSUPPORTED; }

// ---- Address by name ----

tGAP_STATUS gap_find_local_addr_by_name(const char*, BD_ADDR) { return GAP_ST_NO_DATA; }

tGAP_STATUS GAP_FindAddrByName(const char* p_devname, const tBTM_INQ_PARAMS* p_inq_parms, tGAP_CALLBACK* p_addr_cb,
                               BD_ADDR p_addr) {
  if (p_devname == nullptr || p_inq_parms == nullptr) return GAP_ST_BAD_PARAM;
  // The local lookup answers GAP_ST_NO_DATA for any name, so control goes on to the search and
  // p_addr is not written.
  if (gap_find_local_addr_by_name(p_devname, p_addr) == GAP_ST_SUCCESS) return GAP_ST_SUCCESS;
  tGAP_FINDADDR_CB& f = gap_cb.findaddr_cb;
  if (f.in_use) return GAP_ST_BUSY;
  f.p_cback = p_addr_cb;
  f.p_cur_inq = nullptr;
  std::memset(f.devname, 0, sizeof f.devname);
  // No more than the first 248 bytes of the name are kept and compared.
  std::strncpy(f.devname, p_devname, GAP_MAX_NAME_LEN);
  // No results callback is passed: the devices are read from the device manager's inquiry entries
  // once the inquiry is complete. If it does not start, the callback is forgotten and the caller
  // has just the returned status.
  const tBTM_STATUS st = BTM_StartInquiry(p_inq_parms, nullptr, gap_find_addr_inq_cb);
  if (st == BTM_CMD_STARTED) f.in_use = TRUE;
  else f.p_cback = nullptr;
  return gap_convert_btm_status(st);
}

void gap_find_addr_inq_cb(tBTM_INQ_CMPL* p) {
  tGAP_FINDADDR_CB& f = gap_cb.findaddr_cb;
  if (!f.in_use || p == nullptr) return;
  GAP_TRACE_EVENT("   GAP: FindAddrByName Inq Cmpl Evt (Status 0x%04x, Result(s) %d)", p->status, p->num_resp);
  if (p->status != BTM_SUCCESS) {
    find_addr_report(gap_convert_btm_status(p->status), nullptr);
    return;
  }
  find_addr_ask_next(nullptr);
}

void gap_find_addr_name_cb(void* p) {
  tGAP_FINDADDR_CB& f = gap_cb.findaddr_cb;
  const auto* p_name = static_cast<const tBTM_REMOTE_DEV_NAME*>(p);
  if (!f.in_use || f.p_cur_inq == nullptr) return;
  // One failed name request ends the whole search with its status; the entries after it are not
  // asked.
  if (p_name == nullptr || p_name->status != BTM_SUCCESS) {
    const tBTM_STATUS st = p_name != nullptr ? static_cast<tBTM_STATUS>(p_name->status) : tBTM_STATUS{BTM_BAD_VALUE_RET};
    GAP_TRACE_EVENT("   GAP: FindAddrByName Rem Name Cmpl Evt (Status 0x%04x)", st);
    find_addr_report(gap_convert_btm_status(st), nullptr);
    return;
  }
  // The name need not be terminated, so its length is bounded by both the reported length and the
  // size of the field.
  const size_t len = strnlen(reinterpret_cast<const char*>(p_name->remote_bd_name),
                             p_name->length < BD_NAME_LEN ? p_name->length : BD_NAME_LEN);
  char shown[GAP_MAX_NAME_LEN + 1] = {};
  std::memcpy(shown, p_name->remote_bd_name, len);
  GAP_TRACE_EVENT("   GAP: FindAddrByName Rem Name Cmpl Evt (Status 0x%04x, Name [%s])", p_name->status, shown);
  // The whole name: a device called "Phone 2" is not the "Phone" searched for.
  if (len == std::strlen(f.devname) && std::memcmp(p_name->remote_bd_name, f.devname, len) == 0) {
    find_addr_report(GAP_ST_SUCCESS, f.p_cur_inq->results.remote_bd_addr);
    return;
  }
  find_addr_ask_next(f.p_cur_inq);
}
