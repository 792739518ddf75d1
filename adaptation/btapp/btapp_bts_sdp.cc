// Local service records for services that framework applications offer on
// their RFCOMM server sockets: serial port, file transfer, phonebook server
// and object push, each on the socket's real server channel.
#include <cstring>

#include "adaptation/btapp/btapp_bts.h"
#include "devmgr/utl_cod.h"
#include "profiles/sys/bta_sys.h"
#include "sdp/sdp_api.h"

namespace {

constexpr uint16_t kUuidObex = 0x0008;
constexpr uint16_t kUuidSpp = 0x1101;
constexpr uint16_t kUuidOps = 0x1105;
constexpr uint16_t kUuidFtp = 0x1106;
constexpr uint16_t kUuidPbs = 0x112F;
constexpr uint16_t kUuidPbap = 0x1130;
constexpr uint16_t kAttrPbsRepositories = 0x0314;
constexpr uint16_t kAttrPbsFeatures = 0x0311;
constexpr uint16_t kAttrOpsFormats = 0x0303;
// The phonebook server's configuration: its third and fourth bytes.
constexpr uint8_t kPbsFeatures = 3;
constexpr uint8_t kPbsRepositories = 1;
// Object push formats: vCard 2.1, vCard 3.0, vCal 1.0, iCal 2.0, vNote, vMessage, any other.
constexpr uint8_t kOpsObjFmt[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF};
constexpr uint8_t kOpsFmtMask = 0x7F;
// Object transfer, in the service word of the class of device.
constexpr uint16_t kCodObjectTransfer = 0x1000;

void set_object_transfer_bit() {
  tUTL_COD cod{};
  cod.service = kCodObjectTransfer;
  utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
}

bool add_protocols(uint32_t h, uint8_t scn, bool obex) {
  tSDP_PROTOCOL_ELEM pl[3] = {};
  pl[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  pl[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  pl[1].num_params = 1;
  pl[1].params[0] = scn;
  pl[2].protocol_uuid = kUuidObex;
  return SDP_AddProtocolList(h, obex ? 3 : 2, pl) != FALSE;
}

bool add_class(uint32_t h, uint16_t uuid) { return SDP_AddServiceClassIdList(h, 1, &uuid) != FALSE; }

bool add_name(uint32_t h, const char* name) {
  const size_t n = strnlen(name, BTS_SERVICE_NAME_MAX);
  // The terminating zero is part of the value.
  char v[BTS_SERVICE_NAME_MAX + 1];
  std::memcpy(v, name, n);
  v[n] = '\0';
  return SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n + 1),
                          reinterpret_cast<const uint8_t*>(v)) != FALSE;
}

bool add_browse(uint32_t h) {
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  return SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse) != FALSE;
}

bool add_u8(uint32_t h, uint16_t attr, uint8_t v) { return SDP_AddAttribute(h, attr, UINT_DESC_TYPE, 1, &v) != FALSE; }

const char* text(const char* name) { return name != nullptr ? name : ""; }

// File transfer and phonebook records share their shape; a record that fails
// half-way is deleted so that no partial record is announced.
struct tOBEX_REC {
  uint16_t cls;
  uint16_t profile;
  uint16_t version;
  bool pbs;
};

uint32_t register_obex(const tOBEX_REC& r, uint8_t scn, const char* name) {
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return 0;
  bool ok = add_class(h, r.cls) && add_protocols(h, scn, true);
  if (ok) {
    // The rest is added as the service has it; a refusal there is not fatal.
    if (name[0] != '\0') add_name(h, name);
    SDP_AddProfileDescriptorList(h, r.profile, r.version);
    if (r.pbs) {
      add_u8(h, kAttrPbsFeatures, kPbsFeatures);
      add_u8(h, kAttrPbsRepositories, kPbsRepositories);
    }
    add_browse(h);
    bta_sys_add_uuid(r.cls);
    return h;
  }
  SDP_DeleteRecord(h);
  return UINT32_MAX;  // created, then refused
}

}  // namespace

uint32_t bts_register_sdp_spp(uint8_t scn, const char* p_name) {
  const char* name = text(p_name);
  BTS_PRINT("scn %d, service name %s", scn, BTS_ESC(name));
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return BTS_SDP_ERR_NO_RECORD;
  if (!add_protocols(h, scn, false)) return BTS_SDP_ERR_PROTOCOL;
  if (!add_class(h, kUuidSpp)) return BTS_SDP_ERR_CLASS;
  if (!add_name(h, name)) return BTS_SDP_ERR_NAME;
  if (!add_browse(h)) return BTS_SDP_ERR_CLASS;
  return 0;
}

uint32_t bts_register_sdp_ftp(uint8_t scn, const char* p_name) {
  const char* name = text(p_name);
  BTS_PRINT("scn %d, service name %s", scn, BTS_ESC(name));
  // The class of device shows object transfer whatever becomes of the record.
  set_object_transfer_bit();
  const uint32_t h = register_obex({kUuidFtp, kUuidFtp, 0x0100, false}, scn, name);
  if (h == 0) {
    BTS_ERROR("FTS SDP: Unable to register FTP Service");
    return 0;
  }
  if (h == UINT32_MAX) {
    BTS_ERROR("bta_fts_sdp_register FAILED");
    return 0;
  }
  BTS_ERROR("FTS:  SDP Registered (handle 0x%08x)", h);
  return h;
}

uint32_t bts_register_sdp_pbs(uint8_t scn, const char* p_name) {
  const char* name = text(p_name);
  BTS_PRINT("scn %d, service name %s", scn, BTS_ESC(name));
  const uint32_t h = register_obex({kUuidPbs, kUuidPbap, 0x0101, true}, scn, name);
  if (h == 0) {
    BTS_ERROR("PBS SDP: Unable to register PBS Service");
    return 0;
  }
  if (h == UINT32_MAX) {
    BTAPP_ERROR("bta_pbs_sdp_register FAILED");
    return 0;
  }
  BTAPP_DEBUG("PBS:  SDP Registered (handle 0x%08x)", h);
  return h;
}

uint32_t bts_register_sdp_ops(uint8_t scn, const char* p_name) {
  const char* name = text(p_name);
  BTS_PRINT("scn %d, service name %s", scn, BTS_ESC(name));
  const uint32_t h = SDP_CreateRecord();
  if (add_class(h, kUuidOps) && add_protocols(h, scn, true)) {
    add_name(h, name);
    SDP_AddProfileDescriptorList(h, kUuidOps, 0x0100);
  }
  add_browse(h);
  uint8_t types[sizeof kOpsObjFmt], lens[sizeof kOpsObjFmt];
  const uint8_t* vals[sizeof kOpsObjFmt];
  uint16_t n = 0;
  for (size_t i = 0; i < sizeof kOpsObjFmt; ++i) {
    if ((kOpsFmtMask >> i & 1u) == 0) continue;
    types[n] = UINT_DESC_TYPE;
    lens[n] = 1;
    vals[n] = &kOpsObjFmt[i];
    ++n;
  }
  SDP_AddSequence(h, kAttrOpsFormats, n, types, lens, vals);
  set_object_transfer_bit();
  bta_sys_add_uuid(kUuidOps);
  return h;
}
