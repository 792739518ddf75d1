// Local name, class and address, vendor commands with their completions, and
// vendor events to the registered callbacks, on the wire.
#include <gtest/gtest.h>

#include <string>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "devmgr/utl_cod.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

// The vendor callback is a plain function pointer with no user argument, so its results go to this
// global. SetUp() empties it before each test.
std::vector<std::string> g_vsc;
// Turns the completion into text such as "fc01 [00 aa]" while the call lasts, so no test has to
// hold on to p_param_buf afterwards.
void VscCb(tBTM_VSC_CMPL* p) {
  g_vsc.push_back(Fmt("%04x [%s]", p->opcode, ToHex({p->p_param_buf, p->p_param_buf + p->param_len}).c_str()));
}

class DevinfoTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    g_vsc.clear();
  }
};

TEST_F(DevinfoTest, VendorCommandGoesOutAndItsCompletionReachesTheCallback) {
  const uint8_t bda[] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  EXPECT_EQ(BTM_VendorSpecificCommand(0xFC01, sizeof(bda), bda, VscCb), BTM_CMD_STARTED);
  // The opcode 0xFC01 goes out low byte first, then the length 6, then the parameters exactly as
  // given: a vendor command does not reverse the address bytes.
  EXPECT_EQ(Sent(), std::vector<std::string>{"01 fc 06 55 44 33 22 11 00"});
  Complete(0xFC01, "00 aa");
  EXPECT_EQ(g_vsc, std::vector<std::string>{"fc01 [00 aa]"});

  // Command Status: the one status byte.
  EXPECT_EQ(BTM_VendorSpecificCommand(0xFC45, 0, nullptr, VscCb), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), std::vector<std::string>{"45 fc 00"});
  // The event holds the status, the number of commands the controller can take, and the opcode low
  // byte first. The callback gets a block of one byte made from that status.
  Event(HCI_COMMAND_STATUS_EVT, "01 01 45 fc");
  EXPECT_EQ(g_vsc.back(), "fc45 [01]");

  // No answer: 0x1F after the command timeout.
  EXPECT_EQ(BTM_VendorSpecificCommand(0xFC89, 1, bda, VscCb), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), std::vector<std::string>{"89 fc 01 55"});
  AdvanceSeconds(8);
  EXPECT_EQ(g_vsc.back(), "fc89 [1f]");
  // Of the three commands, just the unanswered one leaves an entry here; neither the normal
  // completion nor the failing status does.
  EXPECT_EQ(g_events, std::vector<std::string>{"status 2"});
}

// Test mode: every step goes out on a device that is up; a scan step that
// fails ends it with 3 before the controller is put into test mode.
TEST_F(DevinfoTest, TestModeStopsAtAFailedScanStep) {
  EXPECT_EQ(BTM_EnableTestMode(), BTM_NO_RESOURCES) << "scan modes refused before the reset";
  std::vector<std::string> sent = RunController();
  // The event filter command (opcode 0x0C05) is all that was sent. The scan step after it failed,
  // so the sequence stopped there and the test mode command never followed.
  EXPECT_EQ(sent, std::vector<std::string>{"05 0c 03 02 00 02"});
  BringUp();
  // Takes the bring-up commands off the list, so that what RunController() returns next belongs to
  // the test mode sequence alone.
  Sent();
  EXPECT_EQ(BTM_EnableTestMode(), BTM_SUCCESS);
  sent = RunController();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "05 0c 03 02 00 02");
  // The event mask write with eight zero bytes may sit anywhere in between. Order is fixed for the
  // filter, which comes first, and for opcode 0x1803, which comes last because it is the step that
  // enables test mode.
  EXPECT_GE(IndexOf(sent, "01 0c 08 00 00 00 00 00 00 00 00"), 0);
  EXPECT_EQ(sent.back(), "03 18 00");
}

TEST_F(DevinfoTest, VendorCommandArgumentsAreChecked) {
  EXPECT_EQ(BTM_VendorSpecificCommand(0xFC01, 0, nullptr, nullptr), BTM_SUCCESS);  // no callback: 0
  EXPECT_EQ(Sent(), std::vector<std::string>{"01 fc 00"});
  // The command went out even without a callback, so its completion still arrives and must be
  // consumed without calling through the null pointer.
  Complete(0xFC01, "00");
  EXPECT_TRUE(g_vsc.empty());
  // 0x0C03 lies outside the vendor group, whose opcodes run from 0xFC00 to 0xFFFF, so it is
  // refused although the other arguments are fine.
  EXPECT_EQ(BTM_VendorSpecificCommand(0x0C03, 0, nullptr, VscCb), BTM_ILLEGAL_VALUE);
  // A null pointer is accepted with length 0, as above, but not with a length that promises four
  // bytes to copy.
  EXPECT_EQ(BTM_VendorSpecificCommand(0xFC01, 4, nullptr, VscCb), BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(Sent().empty());
  // The largest parameter block still fits one command.
  std::vector<uint8_t> big(255, 0x5A);
  EXPECT_EQ(BTM_VendorSpecificCommand(0xFC02, 255, big.data(), VscCb), BTM_CMD_STARTED);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Two opcode bytes, one length byte and 255 parameters make 258 bytes. Each prints as two digits
  // and a space, less the last space: 258 * 3 - 1 = 773 characters.
  EXPECT_EQ(sent[0].size(), (3u + 255u) * 3 - 1);
}

std::vector<std::string> g_vse;
void Vse0(uint8_t len, uint8_t* p) { g_vse.push_back("A " + ToHex({p, p + len})); }
// The text is taken before the byte is overwritten, so B's own entry shows the event as it came.
// The callback in slot 2 runs after this one and would log "ee" first if both were handed the same
// bytes.
void Vse1(uint8_t len, uint8_t* p) {
  g_vse.push_back("B " + ToHex({p, p + len}));
  if (len != 0) p[0] = 0xEE;  // must not reach the next callback
}
void Vse2(uint8_t len, uint8_t* p) { g_vse.push_back("C " + ToHex({p, p + len})); }
void Vse3(uint8_t, uint8_t*) { g_vse.push_back("D"); }

// Slots are filled from the highest index down but called from 0 up, so the callback registered
// last runs first. The table has room for three, which is why the fourth registration fails.
TEST_F(DevinfoTest, VendorEventsReachEveryRegisteredCallbackInSlotOrder) {
  g_vse.clear();
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse0, TRUE), BTM_SUCCESS);  // slot 2
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse1, TRUE), BTM_SUCCESS);  // slot 1
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse2, TRUE), BTM_SUCCESS);  // slot 0
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse3, TRUE), BTM_NO_RESOURCES);
  // The table is full here, and Vse3 was just refused for that reason. Success for Vse0 means a
  // callback already present is recognised before a free slot is asked for.
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse0, TRUE), BTM_SUCCESS);  // already there: nothing changes

  Event(HCI_VENDOR_SPECIFIC_EVT, "07 aa bb");
  EXPECT_EQ(g_vse, (std::vector<std::string>{"C 07 aa bb", "B 07 aa bb", "A 07 aa bb"}));

  g_vse.clear();
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse1, FALSE), BTM_SUCCESS);
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse3, FALSE), BTM_SUCCESS);  // not registered: nothing
  // The second vendor event code takes the same path. Slot 1 is now empty, and the walk must step
  // over the gap to reach Vse0 in slot 2.
  Event(HCI_VENDOR_SPECIFIC_EVT_EF, "08");
  EXPECT_EQ(g_vse, (std::vector<std::string>{"C 08", "A 08"}));

  // The freed slot is the one taken next.
  g_vse.clear();
  EXPECT_EQ(BTM_RegisterForVSEvents(Vse3, TRUE), BTM_SUCCESS);
  // An event without parameters is still passed on, with length 0; this is the case the length
  // check in Vse1 allows for. "D" comes out in the middle because Vse3 took slot 1.
  Event(HCI_VENDOR_SPECIFIC_EVT, "");
  EXPECT_EQ(g_vse, (std::vector<std::string>{"C ", "D", "A "}));
  EXPECT_EQ(BTM_RegisterForVSEvents(nullptr, TRUE), BTM_ILLEGAL_VALUE);
}

std::vector<std::string> g_gps;

TEST_F(DevinfoTest, GpsVendorEventsGoToTheTunnelAfterAReset) {
  g_gps.clear();
  // A lambda converts to a function pointer just when it captures nothing, so the flag has to be
  // static. It then outlives the test, hence the separate assignment that follows.
  static bool opened;
  opened = false;
  btm_register_gps_tunnel([] { opened = true; },
                          [](const uint8_t* p, uint16_t len) { g_gps.push_back(ToHex({p, p + len})); });
  BringUp();
  EXPECT_TRUE(opened);
  // Sub-code 0x10 selects the tunnel and is removed: the tunnel sees the three data bytes alone.
  // The next three events must leave no trace.
  Event(HCI_VENDOR_SPECIFIC_EVT, "10 01 02 03");
  Event(HCI_VENDOR_SPECIFIC_EVT, "10 01");     // one byte of data: too little
  Event(HCI_VENDOR_SPECIFIC_EVT, "11 01 02");  // another sub-code
  Event(HCI_VENDOR_SPECIFIC_EVT, "");
  EXPECT_EQ(g_gps, std::vector<std::string>{"01 02 03"});
  // A second reset registers the same callback once.
  BringUp();
  // A second registration would deliver this event twice and add "04 05" two times. It also shows
  // that two data bytes are enough, where one was dropped above.
  Event(HCI_VENDOR_SPECIFIC_EVT, "10 04 05");
  EXPECT_EQ(g_gps, (std::vector<std::string>{"01 02 03", "04 05"}));
}

TEST_F(DevinfoTest, LocalNameIsCheckedStoredAndWritten) {
  EXPECT_EQ(BTM_SetLocalDeviceName("early"), BTM_DEV_RESET);
  BringUp();
  // IndexOf() gives -1 when no command matches. The refused "early" was not kept for later either,
  // or the reset would have written it here.
  EXPECT_EQ(IndexOf(sent_, "13 0c"), -1) << "no name before one was set";

  const std::string n248(248, 'x');
  const std::string n249(249, 'x');
  EXPECT_EQ(BTM_SetLocalDeviceName(n249.c_str()), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(BTM_SetLocalDeviceName(""), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(BTM_SetLocalDeviceName(nullptr), BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(BTM_SetLocalDeviceName(n248.c_str()), BTM_CMD_STARTED);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The length byte f8 is 248, the whole name field. A name this long fills it, so no terminating
  // zero goes out.
  std::string expected = "13 0c f8";
  for (int i = 0; i < 248; ++i) expected += " 78";
  EXPECT_EQ(sent[0], expected);
  char* p_name = nullptr;
  EXPECT_EQ(BTM_ReadLocalDeviceName(&p_name), BTM_SUCCESS);
  // Building a string from the pointer relies on a terminator, so the stored copy needs room for
  // 249 bytes, one more than the field on the wire.
  EXPECT_EQ(std::string(p_name), n248);
}

TEST_F(DevinfoTest, LocalNameReadFromTheController) {
  static std::vector<std::string> names;
  names.clear();
  // Null is logged as a text of its own, because a std::string must not be built from a null
  // pointer.
  auto cb = [](void* p) { names.push_back(p ? static_cast<char*>(p) : "(null)"); };
  EXPECT_EQ(BTM_ReadLocalDeviceNameFromController(cb), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_ReadLocalDeviceNameFromController(cb), BTM_NO_RESOURCES);  // one at a time
  EXPECT_EQ(Sent(), std::vector<std::string>{"14 0c 00"});
  std::string field = "00 41 42 43 31 32 33 00";  // "ABC123", then padding
  // The field so far holds the status and seven name bytes, so counting from 7 fills the name up
  // to its 248 bytes.
  for (int i = 7; i < 248; ++i) field += " 00";
  Complete(HCI_READ_LOCAL_NAME, field);
  EXPECT_EQ(names, std::vector<std::string>{"ABC123"});

  // A failed read gives null.
  EXPECT_EQ(BTM_ReadLocalDeviceNameFromController(cb), BTM_CMD_STARTED);
  Sent();
  Complete(HCI_READ_LOCAL_NAME, "02");
  EXPECT_EQ(names.back(), "(null)");

  // A name of 248 characters without a terminator stays in bounds.
  EXPECT_EQ(BTM_ReadLocalDeviceNameFromController(cb), BTM_CMD_STARTED);
  Sent();
  std::string full = "00";
  for (int i = 0; i < 248; ++i) full += " 4e";
  Complete(HCI_READ_LOCAL_NAME, full);
  // No zero byte ends this name, so its end has to come from the size of the field and not from a
  // search for a terminator.
  EXPECT_EQ(names.back(), std::string(248, 'N'));

  // Unanswered (or answered too short to read): null after 3 seconds.
  EXPECT_EQ(BTM_ReadLocalDeviceNameFromController(cb), BTM_CMD_STARTED);
  Sent();
  // An empty answer has no status byte to read. It does not end the request: the callback stays
  // silent until the timer fires between the second and third second.
  Complete(HCI_READ_LOCAL_NAME, "");
  const size_t before = names.size();
  AdvanceSeconds(2);
  EXPECT_EQ(names.size(), before);
  AdvanceSeconds(1);
  EXPECT_EQ(names.back(), "(null)");
  // Exactly one more entry: the empty answer and the timer together give a single callback.
  EXPECT_EQ(names.size(), before + 1);
}

TEST_F(DevinfoTest, ClassOfDevice) {
  const DEV_CLASS early = {0x5A, 0x02, 0x0C};
  EXPECT_EQ(BTM_SetDeviceClass(early), BTM_DEV_RESET);  // stored, not written
  EXPECT_EQ(ToHex({BTM_ReadDeviceClass(), BTM_ReadDeviceClass() + 3}), "5a 02 0c");
  EXPECT_TRUE(Sent().empty());
  BringUp();  // writes the default over it
  EXPECT_EQ(ToHex({BTM_ReadDeviceClass(), BTM_ReadDeviceClass() + 3}), "00 1f 00");
  // The default class reads the same in both directions, so this line cannot show the byte order.
  // The write of 5a 02 0c further down does: it goes out as 0c 02 5a.
  EXPECT_GE(IndexOf(sent_, "24 0c 03 00 1f 00"), 0);

  EXPECT_EQ(BTM_SetDeviceClass(early), BTM_SUCCESS);
  EXPECT_EQ(Sent(), std::vector<std::string>{"24 0c 03 0c 02 5a"});
  EXPECT_EQ(BTM_SetDeviceClass(early), BTM_SUCCESS);  // unchanged: nothing sent
  EXPECT_TRUE(Sent().empty());

  // A reset with the default class already stored writes no class.
  const DEV_CLASS def = {0x00, 0x1F, 0x00};
  Complete(HCI_WRITE_CLASS_OF_DEVICE, "00");
  EXPECT_EQ(BTM_SetDeviceClass(def), BTM_SUCCESS);
  RunController();
  // Leaves just the second reset's commands to search; the first bring-up did write the class and
  // would be found otherwise.
  sent_.clear();
  BringUp();
  EXPECT_EQ(IndexOf(sent_, "24 0c"), -1);
}

TEST_F(DevinfoTest, AddressVersionAndFeatureReads) {
  tBTM_VERSION_INFO v{};
  EXPECT_EQ(BTM_ReadLocalVersion(&v), BTM_DEV_RESET);
  static std::string got;
  got.clear();
  BringUp();
  // The text is checked straight after the call, with no controller run between, so the callback
  // must be called before the function returns.
  EXPECT_EQ(BTM_ReadLocalDeviceAddr([](void* p) { got = ToHex({static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 6}); }),
            BTM_SUCCESS);
  EXPECT_EQ(got, "11 22 33 44 55 66");
  EXPECT_EQ(BTM_ReadLocalVersion(&v), BTM_SUCCESS);
  EXPECT_EQ(btm_get_hci_version(), 4);
  // kFullFeatures: byte 2 bit 0 (CVSD), byte 1 bits 7 and 6 (A-law, mu-law).
  EXPECT_EQ(btm_get_voice_coding_support(), 0x07);
}

TEST_F(DevinfoTest, AfhRangeNeedsTheFeatureAndADeviceUp) {
  EXPECT_EQ(BTM_SetAfhChannels(0, 78), BTM_MODE_UNSUPPORTED);  // no features read yet
  // This answer must be in place before BringUp(), which reads the features. After the status byte
  // come eight feature bytes with a single bit set, bit 4 of byte 4, and that is enough for the
  // range to be accepted.
  answers_[HCI_READ_LOCAL_FEATURES] = {HCI_COMMAND_COMPLETE_EVT,
      CC(HCI_READ_LOCAL_FEATURES, "00 00 00 00 00 10 00 00 00")};
  BringUp();
  EXPECT_EQ(BTM_SetAfhChannels(0, 78), BTM_SUCCESS);
  // In the map a set bit means a usable channel. The range 0 to 78 covers all 79 channels, so all
  // ten bytes are zero.
  EXPECT_EQ(Sent(), std::vector<std::string>{"3f 0c 0a 00 00 00 00 00 00 00 00 00 00"});
  Complete(HCI_SET_AFH_CHANNELS, "00");
  EXPECT_EQ(BTM_SetAfhChannels(0, 78), BTM_SUCCESS);  // unchanged
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(BTM_SetAfhChannels(10, 9), BTM_SUCCESS);  // marks none
  // With first above last no channel is excluded: nine bytes of ff cover channels 0 to 71, and 7f
  // covers 72 to 78 with the top bit left clear.
  EXPECT_EQ(Sent(), std::vector<std::string>{"3f 0c 0a ff ff ff ff ff ff ff ff ff 7f"});
}


TEST_F(DevinfoTest, ProfilesEditTheClassOnTheController) {
  // Before the reset reached its configuration the edit is kept, not written.
  tUTL_COD add = {0, 0, 0x2000};
  EXPECT_FALSE(utl_set_device_class(&add, UTL_SET_COD_SERVICE_CLASS));
  EXPECT_TRUE(Sent().empty());
  BringUp();
  const DEV_CLASS start = {0x5A, 0x02, 0x0C};
  ASSERT_EQ(BTM_SetDeviceClass(start), BTM_SUCCESS);
  RunController();
  EXPECT_TRUE(utl_set_device_class(&add, UTL_SET_COD_SERVICE_CLASS));
  // The service value lines up with the upper two bytes of the class, so 0x2000 is bit 0x20 of the
  // first byte: 5a | 20 = 7a. That byte goes out last.
  EXPECT_EQ(Sent(), std::vector<std::string>{"24 0c 03 0c 02 7a"});
  Complete(HCI_WRITE_CLASS_OF_DEVICE, "00");
  tUTL_COD clr = {0, 0, 0x4000};
  EXPECT_TRUE(utl_set_device_class(&clr, UTL_CLR_COD_SERVICE_CLASS));
  // Clearing 0x4000 takes bit 0x40 out of the first byte: 7a becomes 3a, and the bit added before
  // stays.
  EXPECT_EQ(Sent(), std::vector<std::string>{"24 0c 03 0c 02 3a"});
  Complete(HCI_WRITE_CLASS_OF_DEVICE, "00");
  // An unknown command or no change writes nothing.
  tUTL_COD any = {0x04, 0x01, 0xFFE0};
  // The argument has bits in all three fields, so a command wrongly accepted would change the
  // class and show up as a write.
  EXPECT_FALSE(utl_set_device_class(&any, 5));
  EXPECT_FALSE(utl_set_device_class(nullptr, UTL_INIT_COD));
  EXPECT_TRUE(Sent().empty());
}


std::vector<std::string> g_keys;
// All four result structures begin with the event code, so the first byte tells which type the
// pointer may be cast to.
void KeyCb(void* p) {
  const uint8_t ev = *static_cast<uint8_t*>(p);
  switch (ev) {
    case BTM_CB_EVT_READ_STORED_LINK_KEYS: {
      auto* r = static_cast<tBTM_READ_STORED_LINK_KEY_COMPLETE*>(p);
      g_keys.push_back(Fmt("read %02x %d %d", r->status, r->max_keys, r->read_keys));
      break;
    }
    case BTM_CB_EVT_WRITE_STORED_LINK_KEYS: {
      auto* r = static_cast<tBTM_WRITE_STORED_LINK_KEY_COMPLETE*>(p);
      g_keys.push_back(Fmt("write %02x %d", r->status, r->num_keys));
      break;
    }
    case BTM_CB_EVT_DELETE_STORED_LINK_KEYS: {
      auto* r = static_cast<tBTM_DELETE_STORED_LINK_KEY_COMPLETE*>(p);
      g_keys.push_back(Fmt("delete %02x %d", r->status, r->num_keys));
      break;
    }
    case BTM_CB_EVT_RETURN_LINK_KEYS: {
      const uint8_t* b = static_cast<uint8_t*>(p);
      // Two header bytes, the event code and the key count, are followed by 22 bytes for each key:
      // 6 of address and 16 of key. Two keys give 2 + 2 * 22 = 46 bytes.
      g_keys.push_back("return " + ToHex({b, b + 2 + b[1] * 22}));
      break;
    }
    default:
      // An event code not handled above leaves a visible entry, so the comparisons in the tests
      // fail instead of missing it.
      g_keys.push_back("?");
  }
}

TEST_F(DevinfoTest, LinkKeyStoreOneRequestAtATime) {
  g_keys.clear();
  EXPECT_EQ(BTM_ReadStoredLinkKey(nullptr, KeyCb), BTM_SUCCESS);
  // A null address asks for all keys: the address field is zero and the last byte, the read-all
  // flag, is 01. For a single address that flag is 00.
  EXPECT_EQ(Sent(), std::vector<std::string>{"0d 0c 07 00 00 00 00 00 00 01"});
  // One pending request blocks the store as a whole, so a delete is refused as well as a second
  // read.
  EXPECT_EQ(BTM_ReadStoredLinkKey(nullptr, KeyCb), BTM_BUSY);
  EXPECT_EQ(BTM_DeleteStoredLinkKey(nullptr, KeyCb), BTM_BUSY);

  // Keys the controller returns meanwhile: addresses and keys reversed in place.
  std::string ev = "02";
  ev += " 06 05 04 03 02 01";
  for (int i = 16; i >= 1; --i) ev += Fmt(" %02x", i);
  ev += " 66 55 44 33 22 11";
  for (int i = 0; i < 16; ++i) ev += " aa";
  Event(HCI_RETURN_LINK_KEYS_EVT, ev);
  // The callback's block has an event code in front of the count, which the wire event lacks. Both
  // addresses and keys come out in the opposite byte order.
  std::string rec = "01 02 01 02 03 04 05 06";
  for (int i = 1; i <= 16; ++i) rec += Fmt(" %02x", i);
  rec += " 11 22 33 44 55 66";
  for (int i = 0; i < 16; ++i) rec += " aa";
  ASSERT_EQ(g_keys.size(), 1u);
  EXPECT_EQ(g_keys[0], "return " + rec);
  // Three keys would need 66 bytes and two are there. The event is dropped as a whole, and the
  // pending read stays open for its completion.
  Event(HCI_RETURN_LINK_KEYS_EVT, "03 01 02");  // more keys than it holds: dropped
  EXPECT_EQ(g_keys.size(), 1u);

  // After the status come two 16-bit numbers, low byte first: 0a 00 is room for 10 keys, 02 00 is
  // 2 keys read.
  Complete(HCI_READ_STORED_LINK_KEY, "00 0a 00 02 00");
  EXPECT_EQ(g_keys.back(), "read 00 10 2");

  const BD_ADDR one = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(BTM_DeleteStoredLinkKey(one, KeyCb), BTM_SUCCESS);
  EXPECT_EQ(Sent(), std::vector<std::string>{"12 0c 07 55 44 33 22 11 00 00"});
  Complete(HCI_DELETE_STORED_LINK_KEY, "00 01 00");
  EXPECT_EQ(g_keys.back(), "delete 00 1");

  // Twelve keys: eleven go out.
  BD_ADDR addrs[12];
  LINK_KEY keys[12];
  for (int i = 0; i < 12; ++i) {
    std::memset(addrs[i], i, sizeof(addrs[i]));
    // A first byte that differs from the rest makes the byte order of the address visible;
    // keys[i][0] does the same for the key.
    addrs[i][0] = 0xA0;
    std::memset(keys[i], 0x30 + i, sizeof(keys[i]));
    keys[i][0] = 0xB0;
  }
  EXPECT_EQ(BTM_WriteStoredLinkKey(12, addrs, keys, KeyCb), BTM_SUCCESS);
  const std::vector<std::string> w = Sent();
  ASSERT_EQ(w.size(), 1u);
  // The parameter length is one byte. Eleven keys need 1 + 11 * 22 = 243, or f3; twelve would need
  // 265, more than 255. The count byte 0b is cut to match.
  EXPECT_EQ(w[0].substr(0, 14), "11 0c f3 0b 00");
  EXPECT_EQ(w[0].size(), (3u + 1 + 11 * 22) * 3 - 1);
  // Key 0 in reversed order: its address ends in a0, and its key starts with the 30 bytes, with b0
  // last.
  EXPECT_NE(w[0].find("00 00 00 00 00 a0 30 30"), std::string::npos);
  // An answer too short to read still ends the request.
  Complete(HCI_WRITE_STORED_LINK_KEY, "");
  EXPECT_EQ(g_keys.back(), "write 1f 0");
  EXPECT_EQ(BTM_ReadStoredLinkKey(one, KeyCb), BTM_SUCCESS);
  EXPECT_EQ(Sent(), std::vector<std::string>{"0d 0c 07 55 44 33 22 11 00 00"});
  // The answer stops after the status. That status is still reported, with both counts as 0.
  Complete(HCI_READ_STORED_LINK_KEY, "12");
  EXPECT_EQ(g_keys.back(), "read 12 0 0");
}

// The store's requests as wire exchanges: the controller returns the keys it
// holds, then completes the read; a delete completes with the count.
TEST_F(DevinfoTest, StoredKeysReadAndDeleteOnTheWire) {
  BringUp();
  g_keys.clear();
  std::string key_record = "01 66 55 44 33 22 11";
  for (int i = 0; i < 16; ++i) key_record += " aa";
  hvp::test::HciScript controller;
  // Expect() pairs a command with the event that answers it, and Then() adds a second event. The
  // keys must come before the completion, since the completion ends the read.
  controller.Expect("0d 0c 07 00 00 00 00 00 00 01", HCI_RETURN_LINK_KEYS_EVT, key_record)
      .Then(HCI_COMMAND_COMPLETE_EVT, CC(HCI_READ_STORED_LINK_KEY, "00 0a 00 01 00"));
  ASSERT_EQ(BTM_ReadStoredLinkKey(nullptr, KeyCb), BTM_SUCCESS);
  controller.Run();
  ASSERT_EQ(g_keys.size(), 2u);
  // "return " is 7 characters and nine bytes print as 26, so 33 characters reach the first byte of
  // the key.
  EXPECT_EQ(g_keys[0].substr(0, 33), "return 01 01 11 22 33 44 55 66 aa");
  EXPECT_EQ(g_keys[1], "read 00 10 1");

  static const BD_ADDR kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  controller.ExpectComplete("12 0c 07 55 44 33 22 11 00 00", "00 01 00");
  ASSERT_EQ(BTM_DeleteStoredLinkKey(kAddr, KeyCb), BTM_SUCCESS);
  controller.Run();
  EXPECT_EQ(g_keys.back(), "delete 00 1");
}

// A reset flushes the request's command, so no answer can come: the reset
// itself must end the request, or the store stays busy for good.
struct PendingKeyCase {
  const char* name;
  // Plain function pointers: the lambdas below capture nothing, so the address and key they use
  // live at namespace scope.
  tBTM_STATUS (*start)();
  // The text KeyCb() logs when the reset ends the request: status 1f and counts of zero.
  const char* ended;
};
const BD_ADDR kPendingAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const LINK_KEY kPendingKey = {0x01};
const PendingKeyCase kPendingKeyCases[] = {
    {"Read", [] { return BTM_ReadStoredLinkKey(nullptr, KeyCb); }, "read 1f 0 0"},
    {"Write", [] { return BTM_WriteStoredLinkKey(1, &kPendingAddr, &kPendingKey, KeyCb); }, "write 1f 0"},
    {"Delete", [] { return BTM_DeleteStoredLinkKey(kPendingAddr, KeyCb); }, "delete 1f 0"},
};

class PendingKeyTest : public DevinfoTest, public ::testing::WithParamInterface<PendingKeyCase> {};

TEST_P(PendingKeyTest, ResetEndsThePendingRequest) {
  const PendingKeyCase& r = GetParam();
  BringUp();
  g_keys.clear();
  ASSERT_EQ(r.start(), BTM_SUCCESS);
  ASSERT_EQ(Sent().size(), 1u);  // out, never answered
  BTM_DeviceReset(nullptr);
  // Checked before the controller runs, so the callback has to come from inside BTM_DeviceReset()
  // and not from a later answer.
  EXPECT_EQ(g_keys, std::vector<std::string>{r.ended});
  RunController();
  ASSERT_TRUE(BTM_IsDeviceUp());
  // A request left pending would give BTM_BUSY here, as in the test of one request at a time.
  EXPECT_EQ(BTM_ReadStoredLinkKey(nullptr, KeyCb), BTM_SUCCESS);
  EXPECT_EQ(Sent(), std::vector<std::string>{"0d 0c 07 00 00 00 00 00 00 01"});
}

INSTANTIATE_TEST_SUITE_P(LinkKeyRequests, PendingKeyTest, ::testing::ValuesIn(kPendingKeyCases),
                         [](const ::testing::TestParamInfo<PendingKeyCase>& i) { return std::string(i.param.name); });

TEST_F(DevinfoTest, SingleCommandSettings) {
  EXPECT_EQ(BTM_SetAfhChannelAssessment(TRUE), BTM_MODE_UNSUPPORTED);
  BringUp();
  EXPECT_EQ(BTM_WriteVoiceSettings(0xFFFF), BTM_SUCCESS);
  EXPECT_EQ(BTM_WritePageTimeout(0x2000), BTM_SUCCESS);
  EXPECT_EQ(BTM_SetAfhChannelAssessment(TRUE), BTM_SUCCESS);
  // The voice setting is cut to ten bits, so 0xFFFF goes out as 0x03FF, low byte first. The page
  // timeout 0x2000 is sent unchanged as 00 20.
  EXPECT_EQ(RunController(), (std::vector<std::string>{"26 0c 02 ff 03", "18 0c 02 00 20", "49 0c 01 01"}));
}


// The Set AFH Host Channel Classification command for a bad range.
std::string AfhCmd(int first, int last) {
  uint8_t map[10] = {};
  for (int ch = 0; ch < 79; ++ch) {
    const bool bad = first <= last && last < 79 && ch >= first && ch <= last;
    // Channel 13, for example, is bit 5 of byte 1. An inverted range, or one ending above 78,
    // excludes nothing, and the bit after channel 78 stays 0.
    if (!bad) map[ch / 8] |= static_cast<uint8_t>(1 << (ch % 8));
  }
  return "3f 0c 0a " + ToHex({map, map + 10});
}

std::vector<std::string> g_wifi;

TEST_F(DevinfoTest, WifiChanspecMovesTheAfhRangeAndReportsTheChannel) {
  g_wifi.clear();
  auto cb = [](uint8_t ch, uint8_t in_use) { g_wifi.push_back(Fmt("%d %d", ch, in_use)); };
  EXPECT_EQ(BTM_RegForWifiChanNotif(cb, TRUE), BTM_SUCCESS);
  EXPECT_EQ(BTM_RegForWifiChanNotif(cb, TRUE), BTM_BUSY);
  BringUp();
  ASSERT_EQ(BTM_SetAfhChannels(70, 78), BTM_SUCCESS);  // the host's own range
  RunController();

  struct Row {
    const char* event;
    const char* afh;  // null: no AFH command
    const char* notice;
  };
  // The wide signal covers 22 channels on either side of its centre: 35 - 22 = 13 and 35 + 22 =
  // 57. For channel 1 the top is 22, and the bottom is 0, the lowest channel. The strings are
  // named because the rows keep pointers into them.
  const std::string wide6 = AfhCmd(13, 57), narrow1 = AfhCmd(0, 22);
  const Row rows[] = {
      {"06 00 10 18 03 06 2c", wide6.c_str(), "6 1"},     // 2.4 GHz, wide, channel 6: centre 35
      {"06 00 10 18 03 01 20", narrow1.c_str(), "1 1"},   // 2.4 GHz, channel 1: centre 10
      {"06 00 10 18 03 24 d0", nullptr, "36 1"},          // another band: only the notice
      {"06 00 10 19 03 06 2c", nullptr, nullptr},         // another maker
      {"06 00 10 18 03 06", nullptr, nullptr},            // short
      {"06 00 10 18 02 06 2c", nullptr, nullptr},         // another event type
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.event);
    const size_t before = g_wifi.size();
    std::vector<uint8_t> b = Hex(r.event);
    // Two bytes more than the parameters, for the event code and the length that stand in front of
    // them.
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(2 + b.size())));
    ASSERT_NE(p, nullptr);
    p->offset = 0;
    p->len = static_cast<uint16_t>(2 + b.size());
    bt_hdr_data(p)[0] = 0xFF;
    bt_hdr_data(p)[1] = static_cast<uint8_t>(b.size());
    std::memcpy(bt_hdr_data(p) + 2, b.data(), b.size());
    btu_hcif_process_event(1, p);  // from the AMP controller
    // The test still owns the buffer after the event has been processed and frees it itself.
    GKI_freebuf(p);
    const std::vector<std::string> sent = RunController();
    if (r.afh == nullptr) {
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{r.afh});
    }
    if (r.notice == nullptr) {
      EXPECT_EQ(g_wifi.size(), before);
    } else {
      ASSERT_EQ(g_wifi.size(), before + 1);
      EXPECT_EQ(g_wifi.back(), r.notice);
    }
  }
  // The AMP link ends: the host's range comes back, once.
  btm_amp_restore_afh(TRUE);
  // The range 70 to 78 set before the events was kept while the Wi-Fi ranges replaced it on the
  // controller. The notice "0 0" reports that no channel is in use.
  EXPECT_EQ(RunController(), std::vector<std::string>{AfhCmd(70, 78)});
  EXPECT_EQ(g_wifi.back(), "0 0");
  const size_t n = g_wifi.size();
  btm_amp_restore_afh(TRUE);
  EXPECT_TRUE(RunController().empty());
  EXPECT_EQ(g_wifi.size(), n);
  EXPECT_EQ(BTM_RegForWifiChanNotif(nullptr, FALSE), BTM_SUCCESS);
}

}  // namespace
}  // namespace btmtest
