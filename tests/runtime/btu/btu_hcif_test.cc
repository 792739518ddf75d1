// HCI command queue, flow control, completion matching, the command timeout
// and the event decoders, with the transport task stood in for by a task
// that reads its mailbox.
#include "runtime/btu/btu_hcif.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "runtime/hci/hci_events.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/hci_sink.h"

namespace {

using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::HciSink;
using hvp::test::Packet;
using hvp::test::ToHex;

// The recorders append here in call order, so comparing the whole vector checks what was called,
// in what order, and that nothing else was. Tests that check in stages clear it between stages.
std::vector<std::string> g_calls;

// A null pointer prints as "none", which keeps it apart from a non-null pointer with length 0 and
// avoids building a range from null.
std::string Bytes(const uint8_t* p, uint16_t len) { return p ? ToHex({p, p + len}) : "none"; }

// These flags are the answers the hooks give back to the code under test. The lambdas read them at
// each call, so a test can flip one halfway through without installing the hooks again.
BOOLEAN g_waiting_for_reset;
BOOLEAN g_device_up;
BOOLEAN g_l2c_knows_handle;
uint8_t g_device_status;
int g_vsc_cb_calls;
// The recorder for vendor completions only compares the pointer it gets with this function's
// address: cb=1 in an expected string means the callback given with the command came back
// unchanged.
void VscCb(tBTM_VSC_CMPL*) { ++g_vsc_cb_calls; }

// Records what reaches the layers.
void InstallRecorders() {
  btu_hcif_register_reset_wait([](uint8_t) { return g_waiting_for_reset; });
  auto& h = btu_dispatch;
  h.BTM_IsDeviceUp = [] { return g_device_up; };
  h.BTM_DeviceReset = [] { g_calls.push_back("BTM_DeviceReset"); };
  h.btm_report_device_status = [](uint8_t s) {
    g_device_status = s;
    g_calls.push_back(Fmt("device_status %d", s));
  };
  h.btm_vsc_complete = [](const uint8_t* p, uint16_t op, uint16_t len, tBTM_VSC_CMPL_CBACK* cb) {
    g_calls.push_back(Fmt("vsc %04x [%s] cb=%d", op, Bytes(p, len).c_str(), cb == &VscCb));
  };
  h.btm_read_local_addr_complete = [](const uint8_t* p, uint16_t len) {
    g_calls.push_back("local_addr [" + Bytes(p, len) + "]");
  };
  h.btm_read_local_version_complete = [](const uint8_t* p, uint16_t len) {
    g_calls.push_back("local_ver [" + Bytes(p, len) + "]");
  };
  h.btm_reset_complete = [](const uint8_t*, uint16_t) { g_calls.push_back("reset_complete"); };
  h.btm_process_inq_complete = [](uint8_t s) { g_calls.push_back(Fmt("inq_complete %02x", s)); };
  h.btm_sec_connected = [](const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t enc) {
    g_calls.push_back(Fmt("sec_connected [%s] %04x %02x %d", Bytes(bda, 6).c_str(), handle, status, enc));
  };
  h.l2c_link_hci_conn_comp = [](uint8_t status, uint16_t handle, const uint8_t* bda) {
    g_calls.push_back(Fmt("l2c_conn_comp %02x %04x [%s]", status, handle, Bytes(bda, 6).c_str()));
  };
  // air=-1 stands for a null eSCO pointer, so it can't be mistaken for a real air mode of 0.
  h.btm_sco_connected = [](uint8_t status, const uint8_t* bda, uint16_t handle, const tBTU_HCIF_ESCO_DATA* e) {
    g_calls.push_back(Fmt("sco_connected %02x [%s] %04x air=%d", status, Bytes(bda, 6).c_str(), handle,
                          e ? e->air_mode : -1));
  };
  // The returned flag decides who else hears of the disconnection: FALSE means L2CAP does not own
  // the handle, and the SCO layer is told as well.
  h.l2c_link_hci_disc_comp = [](uint16_t handle, uint8_t reason) {
    g_calls.push_back(Fmt("l2c_disc %04x %02x", handle, reason));
    return g_l2c_knows_handle;
  };
  h.btm_sco_removed = [](uint16_t handle, uint8_t reason) {
    g_calls.push_back(Fmt("sco_removed %04x %02x", handle, reason));
  };
  h.btm_sec_disconnected = [](uint16_t handle, uint8_t reason) {
    g_calls.push_back(Fmt("sec_disc %04x %02x", handle, reason));
  };
  // The name is printed as a C string and its last byte, at BD_NAME_LEN - 1, separately. A tail of
  // 00 after a two-byte name shows that the rest of the field was filled with zeros, so the hook
  // must be handed a full-length buffer.
  h.btm_process_remote_name = [](const uint8_t* bda, const uint8_t* name, uint16_t len, uint8_t status) {
    g_calls.push_back(Fmt("remote_name [%s] '%s' len=%d %02x tail=%02x", Bytes(bda, 6).c_str(),
                          name ? reinterpret_cast<const char*>(name) : "-", len, status,
                          name ? name[BD_NAME_LEN - 1] : 0));
  };
  h.btm_sec_rmt_name_request_complete = [](const uint8_t* bda, const uint8_t*, uint8_t status) {
    g_calls.push_back(Fmt("sec_name %s %02x", bda ? "addr" : "none", status));
  };
  h.btm_return_link_keys_evt = [](uint8_t* p, uint16_t len) { g_calls.push_back("return_keys [" + Bytes(p, len) + "]"); };
  h.btm_sec_link_key_notification = [](const uint8_t* bda, const uint8_t* key, uint8_t type) {
    g_calls.push_back(Fmt("key_notif [%s] [%s] %d", Bytes(bda, 6).c_str(), Bytes(key, 16).c_str(), type));
  };
  h.btm_pm_proc_cmd_status = [](uint8_t s) { g_calls.push_back(Fmt("pm_cmd_status %02x", s)); };
  h.btm_sco_chk_pend_unpark = [](uint8_t s, uint16_t handle) {
    g_calls.push_back(Fmt("chk_unpark %02x %04x", s, handle));
  };
  h.btm_pm_proc_mode_change = [](uint8_t s, uint16_t handle, uint8_t mode, uint16_t interval) {
    g_calls.push_back(Fmt("mode_change %02x %04x %d %d", s, handle, mode, interval));
  };
  h.btm_read_remote_ext_features_failed = [](uint8_t s, uint16_t handle) {
    g_calls.push_back(Fmt("ext_features_failed %02x %04x", s, handle));
  };
  h.btm_amp_physical_link_complete_evt = [](const uint8_t* p, uint16_t len, uint8_t id) {
    g_calls.push_back(Fmt("amp_phys_complete id=%d [%s]", id, Bytes(p, len).c_str()));
  };
  h.btm_amp_reset_compl = [](uint8_t id, uint8_t status) { g_calls.push_back(Fmt("amp_reset id=%d %02x", id, status)); };
}

// Drives the queue from both ends. Commands enter through the btsnd_hcic calls and are read back
// from the sink with Sent; the controller's answers go in through Event, Complete and Status. Time
// moves only through AdvanceSeconds and FireExpired, so an eight-second guard costs no real
// waiting.
class BtuHcifTest : public ::testing::Test {
 protected:
  // Tests that leave cmd_window alone count on it being 1 after this, and on both command queues
  // being empty.
  void SetUp() override {
    HciSink::Get().Start();
    InstallRecorders();
    g_calls.clear();
    g_waiting_for_reset = FALSE;
    g_device_up = FALSE;
    g_l2c_knows_handle = TRUE;
    g_device_status = 0xFF;
    g_vsc_cb_calls = 0;
  }
  void TearDown() override { HciSink::Get().Stop(); }

  // Returns the live control block, not a copy: tests write cmd_window through it to allow several
  // commands out without first playing a completion. Controller 0 is the default and 1 is the AMP
  // controller.
  tBTU_CMD_CB& Cb(uint8_t id = 0) { return btu_cb.hci_cmd_cb[id]; }

  // Opcodes of what reached the transport since the last call.
  std::vector<std::string> Sent() {
    // Draining empties the sink, so each call reports only what is new, and a bare call discards
    // what was sent so far. The opcode is stored low byte first: bytes 01 10 read as "1001". A
    // packet too short to hold one shows as "?".
    std::vector<std::string> out;
    for (const Packet& p : HciSink::Get().Drain()) {
      out.push_back(p.bytes.size() >= 2 ? Fmt("%04x", p.bytes[0] | p.bytes[1] << 8) : "?");
    }
    return out;
  }

  // An event as the transport task posts it: code, length, parameters.
  void Event(uint8_t code, const std::string& params_hex, uint8_t id = 0, int claimed_len = -1) {
    // With claimed_len left at -1 the length field is not overridden; a test passes another value
    // to make the event announce more parameters than it carries.
    hvp::test::DeliverEvent(code, params_hex, id, claimed_len);
  }
  void Complete(uint8_t credits, uint16_t opcode, const std::string& ret_hex = "", uint8_t id = 0) {
    // Parameters go credits, opcode low byte first, then the return values: credit 1 for opcode
    // 0x1009 starts "01 09 10".
    Event(HCI_COMMAND_COMPLETE_EVT, Fmt("%02x %02x %02x ", credits, opcode & 0xFF, opcode >> 8) + ret_hex, id);
  }
  void Status(uint8_t status, uint8_t credits, uint16_t opcode, uint8_t id = 0) {
    // Here the status comes before the credits, the reverse of the start of a Command Complete:
    // status 0C with credit 1 for 0xFC19 gives "0c 01 19 fc".
    Event(HCI_COMMAND_STATUS_EVT, Fmt("%02x %02x %02x %02x", status, credits, opcode & 0xFF, opcode >> 8), id);
  }

  // Advances the protocol task's one-second list; true when the command timer expired.
  bool AdvanceSeconds(int n) {
    // Steps one tick at a time and remembers an expiry from any step. It only reports: the expired
    // entry stays in the list until FireExpired takes it off, so call that next when this returns
    // true.
    bool expired = false;
    for (int i = 0; i < n; ++i) {
      if (GKI_update_timer_list(&btu_cb.timer_queue, 1) > 0) expired = true;
    }
    return expired;
  }
  // What the protocol task does with an expired head entry of type 80 + id.
  void FireExpired() {
    tGKI_TIMER_LIST_ENTRY* p = btu_cb.timer_queue.p_first;
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->ticks, 0);
    ASSERT_GE(p->event, BTU_TTYPE_BTU_CMD_CMPL);
    // The timer's event number carries the controller: the base value means controller 0, base + 1
    // means controller 1.
    const uint8_t id = static_cast<uint8_t>(p->event - BTU_TTYPE_BTU_CMD_CMPL);
    // The entry has to leave the list before the timeout handler runs, because the handler can
    // start the same timer again for the next outstanding command.
    GKI_remove_from_timer_list(&btu_cb.timer_queue, p);
    btu_hcif_cmd_timeout(id);
  }

  BT_HDR* VendorCmd(uint16_t ocf, tBTM_VSC_CMPL_CBACK* cb) {
    // The ocf becomes an opcode in the vendor group: 0x0018 is seen on the transport as fc18. The
    // one parameter byte has no bearing on the checks.
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
    const uint8_t param = 0x5A;
    EXPECT_TRUE(btsnd_hcic_vendor_spec_cmd(p, ocf, 1, &param, cb));
    return p;
  }
};

using Strs = std::vector<std::string>;

TEST_F(BtuHcifTest, WindowOfOneSendsOneAndHoldsTheRest) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());
  ASSERT_TRUE(btsnd_hcic_read_buffer_size());
  // The single credit goes to the first command, taking the window from 1 to 0. The other two wait
  // in cmd_xmit_q.
  EXPECT_EQ(Sent(), (Strs{"1001"}));
  EXPECT_EQ(Cb().cmd_xmit_q.count, 2);
  EXPECT_EQ(Cb().cmd_window, 0);

  // Credit 1 sets the window to 1 and the oldest waiting command uses it at once, so each
  // completion lets exactly one more out.
  Complete(1, HCI_READ_LOCAL_VERSION_INFO, "00 04");
  EXPECT_EQ(Sent(), (Strs{"1009"}));
  Complete(1, HCI_READ_BD_ADDR, "00 66 55 44 33 22 11");
  EXPECT_EQ(Sent(), (Strs{"1005"}));
  EXPECT_EQ(g_calls, (Strs{"local_ver [00 04]", "local_addr [00 66 55 44 33 22 11]"}));
  // The copy still held belongs to 1005, which has been sent but not answered.
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 1);
}

TEST_F(BtuHcifTest, CreditZeroStopsSendingUntilAnEventOpensTheWindow) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());
  ASSERT_TRUE(btsnd_hcic_read_buffer_size());
  EXPECT_EQ(Sent(), (Strs{"1001"}));
  // The completion is matched and handled as usual, but its zero credit leaves the window shut, so
  // nothing follows it out.
  Complete(0, HCI_READ_LOCAL_VERSION_INFO, "00");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Cb().cmd_window, 0);
  // Sending more does not pass the closed window either.
  ASSERT_TRUE(btsnd_hcic_read_local_features());
  EXPECT_TRUE(Sent().empty());
  // 1009 and 1005 were waiting already, and the new command joins behind them.
  EXPECT_EQ(Cb().cmd_xmit_q.count, 3);
  // A credit-only event reopens it.
  Complete(1, HCI_COMMAND_NONE);
  // The one credit goes to the oldest waiting command, not to the one queued last.
  EXPECT_EQ(Sent(), (Strs{"1009"}));
}

TEST_F(BtuHcifTest, CreditThreeReleasesThreeInOrder) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  for (auto f : {btsnd_hcic_read_bd_addr, btsnd_hcic_read_buffer_size, btsnd_hcic_read_local_features,
                 btsnd_hcic_read_country_code}) {
    ASSERT_TRUE(f());
  }
  EXPECT_EQ(Sent(), (Strs{"1001"}));
  // Three credits release three of the four waiting commands and are used up by them, leaving the
  // window at 0 and 1007 in the queue. The three sent are now the three copies awaiting an answer.
  Complete(3, HCI_READ_LOCAL_VERSION_INFO, "00");
  EXPECT_EQ(Sent(), (Strs{"1009", "1005", "1003"}));
  EXPECT_EQ(Cb().cmd_window, 0);
  EXPECT_EQ(Cb().cmd_xmit_q.count, 1);
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 3);
  // Credits are set, not added: two more completions with credit 3 leave the window at 3 - 1.
  Complete(3, HCI_READ_BD_ADDR, "00");
  EXPECT_EQ(Sent(), (Strs{"1007"}));
  // Only 1007 was left to send, so one of the three credits is spent and two remain.
  EXPECT_EQ(Cb().cmd_window, 2);
}

TEST_F(BtuHcifTest, InterleavedStatusAndCompleteMatchTheirOwnCopies) {
  // Opening the window to three puts all of these commands in flight together, which is what lets
  // the answers arrive in a different order from the commands.
  Cb().cmd_window = 3;
  VendorCmd(0x0018, VscCb);                // answered by Command Complete, later
  ASSERT_TRUE(btsnd_hcic_inquiry((const uint8_t[]){0x9E, 0x8B, 0x33}, 8, 0));  // Command Status
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());  // Command Complete
  EXPECT_EQ(Sent(), (Strs{"fc18", "0401", "1009"}));
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 3);

  // The status for the second command must not take the first one's copy.
  Status(0x00, 1, HCI_INQUIRY);
  // The vendor command is at the head of the queue, yet the Inquiry's copy is the one removed:
  // matching goes by opcode, not by position.
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 2);
  Complete(1, HCI_READ_BD_ADDR, "00 01 02 03 04 05 06");
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 1);
  // One answered command does not stop the guard while another, here the vendor command, is still
  // outstanding.
  EXPECT_NE(Cb().cmd_cmpl_timer.in_use, 0);
  Complete(1, 0xFC18, "00 aa");
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
  EXPECT_EQ(Cb().cmd_cmpl_timer.in_use, 0);  // nothing outstanding: guard stopped
  EXPECT_EQ(g_calls, (Strs{"local_addr [00 01 02 03 04 05 06]", "vsc fc18 [00 aa] cb=1"}));

  // A vendor command answered by Command Status gives its callback the status byte.
  VendorCmd(0x0019, VscCb);
  EXPECT_EQ(Sent(), (Strs{"fc19"}));
  Status(0x0C, 1, 0xFC19);
  // Only the last entry is compared because the calls checked above have not been cleared.
  EXPECT_EQ(g_calls.back(), "vsc fc19 [0c] cb=1");
}

TEST_F(BtuHcifTest, StatusFailuresUseTheCommandAtHand) {
  Cb().cmd_window = 5;
  const BD_ADDR bda = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // A Command Status event carries just a status, credits and an opcode. The address and the
  // handles 0042 and 0043 expected below can therefore only come from the kept copies of these
  // commands, so a copy must live until its failure has been reported.
  ASSERT_TRUE(btsnd_hcic_create_conn(bda, 0xCC18, 1, 0, 0, 1));
  ASSERT_TRUE(btsnd_hcic_exit_sniff_mode(0x0042));
  ASSERT_TRUE(btsnd_hcic_rmt_ext_features(0x0043, 1));
  Sent();
  Status(0x04, 1, HCI_CREATE_CONNECTION);
  Status(0x0C, 1, HCI_EXIT_SNIFF_MODE);
  Status(0x0C, 1, HCI_READ_RMT_EXT_FEATURES);
  Status(0x00, 1, HCI_RMT_NAME_REQUEST);  // success of a failure-only row: nothing
  // A connection that failed has no handle, so both layers get ffff along with the address that
  // was asked for.
  EXPECT_EQ(g_calls, (Strs{"sec_connected [11 22 33 44 55 66] ffff 04 0",
                           "l2c_conn_comp 04 ffff [11 22 33 44 55 66]", "chk_unpark 0c 0042", "pm_cmd_status 0c",
                           "ext_features_failed 0c 0043"}));
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
}

TEST_F(BtuHcifTest, CompleteWithOpcodeZeroOnlyChangesTheWindow) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  Sent();
  // Three of the guard's eight seconds pass first, so that a restart by the next event would show
  // as a larger remaining time.
  AdvanceSeconds(3);
  const int32_t left = GKI_get_remaining_ticks(&btu_cb.timer_queue, &Cb().cmd_cmpl_timer);
  Complete(4, HCI_COMMAND_NONE);
  EXPECT_EQ(Cb().cmd_window, 4);
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 1);
  EXPECT_EQ(GKI_get_remaining_ticks(&btu_cb.timer_queue, &Cb().cmd_cmpl_timer), left);
  EXPECT_TRUE(g_calls.empty());
  // The guard still fires for the outstanding command at its own time.
  EXPECT_FALSE(AdvanceSeconds(4));
  // 3 + 4 seconds is still one short, and the eighth brings the expiry. Had the credit-only event
  // restarted the guard, it would run until second eleven.
  EXPECT_TRUE(AdvanceSeconds(1));
}

TEST_F(BtuHcifTest, ResetGoesOutThroughAClosedWindowWhileTheDeviceManagerWaitsForIt) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());
  Sent();
  // Taken after Sent has drained the sink. Two command buffers are out at this point: 1009 waiting
  // in the queue and the copy of 1001.
  const uint16_t free_before = GKI_poolfreecount(HCI_CMD_POOL_ID);
  btu_hcif_flush_cmd_queue();
  // A flush closes the window too, so nothing goes out afterwards until credits arrive or the
  // reset exception applies.
  EXPECT_EQ(Cb().cmd_window, 0);
  EXPECT_EQ(Cb().cmd_xmit_q.count, 0);
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
  EXPECT_EQ(GKI_poolfreecount(HCI_CMD_POOL_ID), free_before + 2);  // the queued command and the copy
  EXPECT_EQ(Cb().cmd_cmpl_timer.in_use, 0);

  // Not waiting for a reset: the closed window holds it.
  ASSERT_TRUE(btsnd_hcic_reset(0));
  EXPECT_TRUE(Sent().empty());
  // Waiting: the reset and what was queued before it go.
  g_waiting_for_reset = TRUE;
  // Queuing one more command runs the send loop again. The flag now lets it pass the window of 0,
  // and the held Reset goes first because it was queued first.
  ASSERT_TRUE(btsnd_hcic_read_name());
  EXPECT_EQ(Sent(), (Strs{"0c03", "0c14"}));
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 1);  // Reset keeps no copy
  // No copy of the Reset exists to match, and its completion still reaches the handler.
  Complete(1, HCI_RESET, "00");
  EXPECT_EQ(g_calls, (Strs{"reset_complete"}));
}

TEST_F(BtuHcifTest, SilentControllerFailsTheOldestCommandAfterEightSeconds) {
  char path[] = "/tmp/hvpd_btu_hcif_logXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique file name is needed. The logger opens the path itself once the environment
  // variable is set and hvp_log_reopen is called.
  close(fd);
  setenv("HVPD_LOG_FILE", path, 1);
  hvp_log_reopen();

  // Two of the three commands below go out; Read BD_ADDR stays queued until a timeout reopens the
  // window.
  Cb().cmd_window = 2;
  VendorCmd(0x0018, VscCb);
  const BD_ADDR bda = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ASSERT_TRUE(btsnd_hcic_create_conn(bda, 0xCC18, 1, 0, 0, 1));
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());
  EXPECT_EQ(Sent(), (Strs{"fc18", "0405"}));

  EXPECT_FALSE(AdvanceSeconds(7));
  EXPECT_TRUE(AdvanceSeconds(1));
  EXPECT_EQ(btu_cb.timer_queue.p_first->event, BTU_TTYPE_BTU_CMD_CMPL);
  FireExpired();
  // The vendor callback gets a made-up one-byte result, status 1f, and then the device status is
  // reported. The copy is used up, so a later timeout moves on to the next command.
  EXPECT_EQ(g_calls, (Strs{"vsc fc18 [1f] cb=1", "device_status 2"}));
  EXPECT_EQ(Sent(), (Strs{"1009"}));  // the window reopened to one
  EXPECT_NE(Cb().cmd_cmpl_timer.in_use, 0);

  // The next oldest (Create Connection) takes the status path with its address.
  g_calls.clear();
  // The guard was restarted by the previous timeout, so the next command gets a full eight seconds
  // counted from there, not from when it was sent.
  EXPECT_FALSE(AdvanceSeconds(7));
  EXPECT_TRUE(AdvanceSeconds(1));
  FireExpired();
  EXPECT_EQ(g_calls, (Strs{"sec_connected [11 22 33 44 55 66] ffff 1f 0", "l2c_conn_comp 1f ffff [11 22 33 44 55 66]",
                           "device_status 2"}));
  g_calls.clear();
  EXPECT_TRUE(AdvanceSeconds(8));
  FireExpired();  // Read BD_ADDR: faked Command Complete with the one status byte
  EXPECT_EQ(g_calls, (Strs{"local_addr [1f]", "device_status 2"}));
  // The last copy is gone, so the guard is not started again.
  EXPECT_EQ(Cb().cmd_cmpl_timer.in_use, 0);

  // A timeout with nothing outstanding only reopens the window.
  Cb().cmd_window = 0;
  g_calls.clear();
  btu_hcif_cmd_timeout(0);
  EXPECT_EQ(Cb().cmd_window, 1);
  EXPECT_TRUE(g_calls.empty());

  // Done before the file is read, so that the logger has let go of it and later tests do not write
  // to a removed path.
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> banner;
  while (std::getline(in, line)) {
    auto pos = line.find(" E HVPD: ");
    // 9 is the length of " E HVPD: ", which leaves only the message text.
    if (pos != std::string::npos) banner.push_back(line.substr(pos + 9));
  }
  std::remove(path);
  const std::string hashes(70, '#');
  // Three commands timed out and each banner has five lines. The fourth call, with nothing
  // outstanding, adds none.
  ASSERT_EQ(banner.size(), 15u);
  EXPECT_EQ((Strs{banner.begin(), banner.begin() + 5}),
            (Strs{hashes, "#", "# WARNING : BTU HCI(id=0) command timeout. opcode=0xfc18", "#", hashes}));
  // Index 7 is the third line of the second banner (5 + 2). The opcode is printed without zero
  // padding, hence 0x405.
  EXPECT_EQ(banner[7], "# WARNING : BTU HCI(id=0) command timeout. opcode=0x405");
}

// With the pools drained no copy can be kept, but the guard still starts:
// its expiry reopens the window and sends what waited.
TEST_F(BtuHcifTest, CommandWithoutACopyStillStartsItsGuard) {
  {
    // The drain is confined to this block: the btsnd_hcic call after it needs a command buffer
    // again.
    hvp::test::PoolDrain drain;  // pool 2 and its fallbacks: no room for a copy
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(16));  // the command itself, from pool 0
    ASSERT_NE(p, nullptr);
    p->offset = 0;
    p->len = 3;
    // A complete command in wire order: opcode 0x1009 low byte first, then parameter length 0.
    std::memcpy(bt_hdr_data(p), "\x09\x10\x00", 3);
    Cb().cmd_window = 1;
    btu_hcif_send_cmd(0, p);
    EXPECT_EQ(Sent(), (Strs{"1009"}));
    EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
    EXPECT_NE(Cb().cmd_cmpl_timer.in_use, 0);
  }
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  EXPECT_TRUE(Sent().empty());  // the window is closed
  EXPECT_TRUE(AdvanceSeconds(8));
  // There is no copy to fail, so nothing is reported to any layer; the g_calls check at the end of
  // the test would show it.
  FireExpired();
  EXPECT_EQ(Sent(), (Strs{"1001"}));
  // A late completion finds no copy and still runs the handler.
  Complete(1, HCI_READ_BD_ADDR, "00");
  EXPECT_EQ(g_calls, (Strs{"local_addr [00]"}));
}

TEST_F(BtuHcifTest, ShortFlowControlEventsAreDropped) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  Sent();
  // The leading 05 is a credit count. If any of these three events were processed, the window
  // would become 5 rather than stay at 0.
  Event(HCI_COMMAND_COMPLETE_EVT, "05 01");     // no room for the opcode
  Event(HCI_COMMAND_STATUS_EVT, "00 05 01");  // likewise
  Event(HCI_COMMAND_COMPLETE_EVT, "05 01 10 00", 0, 9);  // claims more than the buffer holds
  EXPECT_EQ(Cb().cmd_window, 0);
  // The third event names the outstanding command 1001, so its copy still being here shows that
  // the event was dropped before matching.
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(BtuHcifTest, StatusWithoutAMatchingCopyKeepsTheOthers) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  Sent();
  Status(0x0C, 1, HCI_SNIFF_MODE);  // never sent
  EXPECT_EQ(g_calls, (Strs{"pm_cmd_status 0c"}));
  // The failure was handed on, but it must not use up the unrelated copy of 1001, which the
  // completion below still has to find.
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 1);
  Complete(1, HCI_READ_LOCAL_VERSION_INFO, "00");
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
}

TEST_F(BtuHcifTest, AmpControllerHasItsOwnQueue) {
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  ASSERT_TRUE(btsnd_hcic_read_local_ver(1));
  ASSERT_TRUE(btsnd_hcic_reset(1));
  // Controller 0 having spent its credit does not hold back controller 1. The AMP reset waits for
  // controller 1's own window.
  EXPECT_EQ(Sent(), (Strs{"1001"}));
  auto amp = HciSink::Get().DrainAmp();
  ASSERT_EQ(amp.size(), 1u);
  // The controller number travels in the low bits of the event field.
  EXPECT_EQ(amp[0].event, BT_EVT_TO_LM_HCI_CMD | 1);
  // Both controllers have the same opcode outstanding, so this also shows that a completion is
  // matched only within the queue of the controller it came from.
  Complete(1, HCI_READ_LOCAL_VERSION_INFO, "00", 1);
  EXPECT_EQ(Cb(1).cmd_cmpl_q.count, 0);
  EXPECT_EQ(Cb(0).cmd_cmpl_q.count, 1);
  ASSERT_EQ(HciSink::Get().DrainAmp().size(), 1u);  // the AMP reset
  Complete(1, HCI_RESET, "00", 1);
  Event(HCI_PHYSICAL_LINK_COMP_EVT, "00 07 01", 1);
  EXPECT_EQ(g_calls, (Strs{"local_ver [00]", "amp_reset id=1 00", "amp_phys_complete id=1 [00 07 01]"}));
  EXPECT_EQ(btu_cb.timer_queue.p_first, &Cb(0).cmd_cmpl_timer);
  EXPECT_EQ(Cb(0).cmd_cmpl_timer.event, BTU_TTYPE_BTU_CMD_CMPL);
}

// params holds the event parameters alone; Event adds the code and the length. want is the exact
// list of calls in order, and an empty list means no layer may be called.
struct EventCase {
  const char* name;
  uint8_t code;
  const char* params;
  Strs want;
};

TEST_F(BtuHcifTest, EventsReachTheirLayersDecoded) {
  // Addresses and link keys arrive low byte first and are expected reversed. In the first row the
  // handle bytes 42 f0 read as 0xF042, and the upper four bits are masked off to give 0042. The
  // mode change interval 20 03 is 0x0320, or 800. For returned link keys the order stays as
  // received, with one more 01 expected ahead of the event's own bytes.
  const std::vector<EventCase> cases = {
      {"acl connection complete", 0x03, "00 42 f0 66 55 44 33 22 11 01 00",
       {"sec_connected [11 22 33 44 55 66] 0042 00 0", "l2c_conn_comp 00 0042 [11 22 33 44 55 66]"}},
      {"sco connection complete", 0x03, "00 43 00 66 55 44 33 22 11 00 00",
       {"sco_connected 00 [11 22 33 44 55 66] 0043 air=0"}},
      {"short connection complete", 0x03, "00 42 00 66 55 44 33 22 11 01", {}},
      {"disconnection known to l2cap", 0x05, "00 42 00 13", {"l2c_disc 0042 13", "sec_disc 0042 13"}},
      {"remote name, short field zero-filled", 0x07, "00 66 55 44 33 22 11 61 62",
       {"remote_name [11 22 33 44 55 66] 'ab' len=2 00 tail=00", "sec_name addr 00"}},
      {"remote name without address", 0x07, "00 66 55", {}},
      {"mode change", 0x14, "00 42 00 02 20 03", {"chk_unpark 00 0042", "mode_change 00 0042 2 800"}},
      {"link key notification", 0x18,
       "66 55 44 33 22 11 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00 04",
       {"key_notif [11 22 33 44 55 66] [00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f] 4"}},
      {"link key notification without type", 0x18,
       "66 55 44 33 22 11 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00", {}},
      {"return link keys", 0x15,
       "01 66 55 44 33 22 11 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00",
       {"return_keys [01 01 66 55 44 33 22 11 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00]"}},
      {"return link keys claiming more than it holds", 0x15, "02 66 55 44 33 22 11", {}},
      {"inquiry complete", 0x01, "00", {"inq_complete 00"}},
      {"empty inquiry complete", 0x01, "", {}},
      {"flush occurred is ignored", 0x11, "42 00", {}},
      {"amp event from controller 0 goes nowhere", 0x40, "00 07 01", {}},
  };
  for (const EventCase& c : cases) {
    // Adds the row's name to a failure message, since every row fails on the same line.
    SCOPED_TRACE(c.name);
    g_calls.clear();
    Event(c.code, c.params);
    EXPECT_EQ(g_calls, c.want);
  }
  // L2CAP does not know the handle: the SCO layer gets it.
  g_l2c_knows_handle = FALSE;
  g_calls.clear();
  Event(HCI_DISCONNECTION_COMP_EVT, "00 44 00 16");
  // The security layer is told in either case, and after the SCO layer.
  EXPECT_EQ(g_calls, (Strs{"l2c_disc 0044 16", "sco_removed 0044 16", "sec_disc 0044 16"}));
}

TEST_F(BtuHcifTest, HardwareErrorResetsADeviceThatIsUp) {
  // SetUp leaves the device marked as down, so the error is only reported. The reset needs
  // BTM_IsDeviceUp to return TRUE.
  Event(HCI_HARDWARE_ERROR_EVT, "01");
  EXPECT_EQ(g_calls, (Strs{"device_status 1"}));
  g_calls.clear();
  g_device_up = TRUE;
  Event(HCI_HARDWARE_ERROR_EVT, "01");
  EXPECT_EQ(g_calls, (Strs{"device_status 1", "BTM_DeviceReset"}));
}

TEST_F(BtuHcifTest, DefaultHooksDropWithoutHarm) {
  // With the recorders gone g_calls can show nothing, so the queue counters serve as evidence: the
  // completion must still release its copy and set the window.
  hvp::test::DropHciHandlers();
  hvp::test::UnregisterQueueCallbacks();
  ASSERT_TRUE(btsnd_hcic_read_local_ver(0));
  Sent();
  Complete(1, HCI_READ_LOCAL_VERSION_INFO, "00 06");
  Event(HCI_CONNECTION_COMP_EVT, "00 42 00 66 55 44 33 22 11 01 00");
  Event(HCI_HARDWARE_ERROR_EVT, "01");
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
  EXPECT_EQ(Cb().cmd_window, 1);
}


// Each event the protocol task decodes itself reaches its layer at its
// minimum length and is dropped one byte short of it.
struct MinLenCase {
  const char* name;
  uint8_t code;
  uint8_t min_len;
  const char* first_call;  // what the layer sees first
};

class EventMinLength : public BtuHcifTest, public ::testing::WithParamInterface<MinLenCase> {};

TEST_P(EventMinLength, ShortByOneIsDroppedAtMinimumItIsDelivered) {
  const MinLenCase& c = GetParam();
  std::string params;
  // Builds min_len - 1 bytes: for a minimum of 4 the loop runs three times, and for 1 it leaves
  // the string empty. The filler 01 also serves as the link type in Connection Complete, which is
  // why that row expects sec_connected first.
  for (int i = 0; i + 1 < c.min_len; ++i) params += "01 ";
  Event(c.code, params);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(g_calls.empty()) << c.name << " one byte short reached " << g_calls.front();
  Event(c.code, params + "01");
  ASSERT_FALSE(g_calls.empty()) << c.name << " at its minimum length was dropped";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(g_calls.front().rfind(c.first_call, 0), 0u) << g_calls.front();
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventMinLength,
    ::testing::Values(
        MinLenCase{"InquiryComplete", HCI_INQUIRY_COMP_EVT, HCI_INQUIRY_COMP_EVT_LEN, "inq_complete"},
        MinLenCase{"ConnectionComplete", HCI_CONNECTION_COMP_EVT, HCI_CONNECTION_COMP_EVT_LEN, "sec_connected"},
        MinLenCase{"Disconnection", HCI_DISCONNECTION_COMP_EVT, HCI_DISCONNECTION_COMP_EVT_LEN, "l2c_disc"},
        MinLenCase{"RemoteName", HCI_RMT_NAME_REQUEST_COMP_EVT, HCI_RMT_NAME_REQUEST_COMP_EVT_LEN, "remote_name"},
        MinLenCase{"ModeChange", HCI_MODE_CHANGE_EVT, HCI_MODE_CHANGE_EVT_LEN, "chk_unpark"},
        MinLenCase{"LinkKeyNotification", HCI_LINK_KEY_NOTIFICATION_EVT, HCI_LINK_KEY_NOTIFICATION_EVT_LEN,
                   "key_notif"},
        MinLenCase{"EscoComplete", HCI_ESCO_CONNECTION_COMP_EVT, HCI_ESCO_CONNECTION_COMP_EVT_LEN, "sco_connected"}),
    [](const ::testing::TestParamInfo<MinLenCase>& i) { return std::string(i.param.name); });

// Any code with any short length, from either controller: decoders stay
// inside the event and the queue stays consistent.
TEST_F(BtuHcifTest, EveryEventCodeAtEveryShortLengthIsSafe) {
  btu_cb.trace_level = BT_TRACE_LEVEL_ERROR;  // thousands of short events
  // The parameters grow by one byte per round, so every code is tried with 0 to 40 bytes on both
  // controllers, 41 * 256 * 2 = 20992 events. The fill (len * 37 + 11) & 0xFF varies the bytes but
  // is the same on each run: 0b, 30, 55 and so on.
  std::string params;
  for (int len = 0; len <= 40; ++len) {
    for (int code = 0; code <= 0xFF; ++code) {
      for (uint8_t id = 0; id < 2; ++id) Event(static_cast<uint8_t>(code), params, id);
    }
    params += Fmt("%02x ", (len * 37 + 11) & 0xFF);
  }
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);
  // A full pool shows that none of these events left a command buffer behind.
  EXPECT_EQ(GKI_poolfreecount(HCI_CMD_POOL_ID), GKI_BUF2_MAX);
}


TEST_F(BtuHcifTest, HostReadyForDataReportsWhatL2capReceived) {
  btu_dispatch.l2c_link_pkts_rcvd = [](uint16_t* num_pkts, uint16_t* handles, uint8_t max) -> uint8_t {
    // The hook writes two entries, so the caller's arrays must have room for at least two.
    EXPECT_GE(max, 2);
    handles[0] = 0x0042;
    num_pkts[0] = 3;
    handles[1] = 0x0043;
    num_pkts[1] = 1;
    return 2;
  };
  btu_hcif_send_host_rdy_for_data();
  auto pk = HciSink::Get().Drain();
  ASSERT_EQ(pk.size(), 1u);
  // Opcode 0x0c35, then length 09 = 1 + 2 * 4: the count 02, followed by a handle and a packet
  // count for each link, 0042 with 3 and 0043 with 1, each low byte first.
  EXPECT_EQ(ToHex(pk[0].bytes), "35 0c 09 02 42 00 03 00 43 00 01 00");
  EXPECT_EQ(Cb().cmd_cmpl_q.count, 0);  // never answered, so never kept
  // Sending it spends the credit even though no copy is kept.
  EXPECT_EQ(Cb().cmd_window, 0);
  // Nothing received: nothing sent.
  btu_dispatch.l2c_link_pkts_rcvd = [](uint16_t*, uint16_t*, uint8_t) -> uint8_t { return 0; };
  // Reopened so that the silence below comes from having nothing to report and not from a closed
  // window.
  Cb().cmd_window = 1;
  btu_hcif_send_host_rdy_for_data();
  EXPECT_TRUE(Sent().empty());
}

// The GPS consolidation decides per command: park, use up, or send.
TEST_F(BtuHcifTest, ConsolidationResultsSteerTheSendLoop) {
  // Parks every vendor command it sees at the tail, passes the rest.
  btu_hcif_register_gps([](BT_HDR** pp, tGKI_QUEUE* q) -> uint8_t {
    if (!HCI_IS_VENDOR_OPCODE(hcic_get_opcode(*pp))) return BTU_GPS_SEND;
    // Has to be read before the enqueue, after which the queue is never empty.
    const bool was_empty = GKI_queue_is_empty(q);
    GKI_enqueue(q, *pp);
    *pp = nullptr;
    // Both results mean the hook has kept the buffer, and for that reason the caller's pointer was
    // cleared above.
    return was_empty ? BTU_GPS_PARKED : BTU_GPS_NOTHING_TO_SEND;
  });
  // Closed so that the three commands pile up in the queue before any of them can be sent.
  Cb().cmd_window = 0;
  VendorCmd(0x0089, nullptr);
  VendorCmd(0x0089, nullptr);
  ASSERT_TRUE(btsnd_hcic_read_bd_addr());
  EXPECT_EQ(Cb().cmd_xmit_q.count, 3);
  // With credits the plain command passes the parked ones; the loop ends
  // although the parked commands keep coming back.
  Cb().cmd_window = 5;
  // A null command adds nothing and just runs the send loop over what is queued.
  btu_hcif_send_cmd(0, nullptr);
  EXPECT_EQ(Sent(), (Strs{"1009"}));
  EXPECT_EQ(Cb().cmd_xmit_q.count, 2);

  // A consolidation that uses a command up leaves nothing behind.
  btu_hcif_register_gps([](BT_HDR** pp, tGKI_QUEUE*) -> uint8_t {
    // The hook owns the buffer here and frees it. Clearing the pointer keeps the send loop from
    // touching it again.
    GKI_freebuf(*pp);
    *pp = nullptr;
    return BTU_GPS_NOTHING_TO_SEND;
  });
  btu_hcif_send_cmd(0, nullptr);
  EXPECT_TRUE(Sent().empty());
  // The two vendor commands parked earlier are consumed in this one pass, and neither reaches the
  // transport.
  EXPECT_EQ(Cb().cmd_xmit_q.count, 0);
  EXPECT_EQ(GKI_poolfreecount(HCI_CMD_POOL_ID), GKI_BUF2_MAX - 1);  // only Read BD_ADDR's copy is out
}

}  // namespace
