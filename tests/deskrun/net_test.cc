/*
 * Checks how the program finds the address to show for the local network and which host it binds
 * to. The parsers for ifconfig and ipconfig output are first given fixed text. The functions that
 * run those programs then get an AddressProbe whose commands are replaced by cat on a prepared
 * file, a missing program or one that hangs, so the results do not depend on the machine's
 * network. Tests that depend on environment variables set them through EnvVar, which puts the old
 * state back.
 */
#include "deskrun/net.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support.h"

namespace orvantis::deskrun {
namespace {

using orvantis::testing::TempDir;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before anything is set, because the pointer from getenv may stop
    // being valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is kept and not the text, so the name must outlive the object, as a string literal
  // does.
  const char* name_;
  // Empty means the variable was not set, which the destructor restores by removing it. That
  // differs from a variable set to an empty text.
  std::optional<std::string> old_;
};

// `ifconfig` of a macOS machine with loopback, Wi-Fi and a VPN tunnel.
constexpr const char* MAC_IFCONFIG =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether a4:83:e7:00:00:01\n"
    "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x4\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00\n";

TEST(IsPrivateIpv4, KnowsThePrivateRangesByTheirFirstTwoParts) {
  // The second range runs from 172.16 to 172.31, so 172.15 and 172.32 lie just outside. Four parts
  // are required, but the last two need not be numbers, which is why 10.0.y.z passes and 10.0.0
  // does not. The eleven-digit part does not fit a 32-bit integer and must give false, not an
  // exception.
  struct Case {
    const char* input;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},         {"10.255.255.255", true},  {"192.168.1.20", true},
      {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.15.0.1", false},
      {"172.32.0.1", false},      {"192.169.0.1", false},    {"11.0.0.1", false},
      {"198.18.0.1", false},      {"127.0.0.1", false},      {"10.0.0", false},
      {"10.0.0.1.5", false},      {"", false},               {"addr:192.168.1.20", false},
      {"ten.0.0.1", false},       {"10.0.y.z", true},        {"192.168.x.y", true},
      {"-10.0.0.1", false},       {"99999999999.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(_is_private_ipv4(c.input), c.want);
  }
}

TEST(IfconfigAddresses, OrdersByInterfaceRankKeepingOutputOrderWithinARank) {
  struct Case {
    // In the second case bridge0 is printed first but comes last by rank, and en0 is printed after
    // en1 but comes first. The interfaces eth0 and wlan0 share a rank, so they stay in the order
    // of the output, which a sort that is not stable could break.
    const char* name;
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {"wi-fi before loopback before tunnel", MAC_IFCONFIG, {"192.168.1.20", "127.0.0.1", "10.8.0.2"}},
      {"en0 before en1, others and bridges after",
       "bridge0: flags=1\n\tinet 10.0.0.9 netmask 0\nen1: flags=1\n\tinet 192.168.2.2 netmask 0\n"
       "eth0: flags=1\n\tinet 172.17.0.2 netmask 0\nen0: flags=1\n\tinet 192.168.1.3 netmask 0\n"
       "wlan0: flags=1\n\tinet 10.1.1.1 netmask 0\n",
       {"192.168.1.3", "192.168.2.2", "172.17.0.2", "10.1.1.1", "10.0.0.9"}},
      {"linux form with CRLF line ends",
       "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\r\n"
       "        inet 172.17.0.2  netmask 255.255.0.0  broadcast 172.17.255.255\r\n"
       "        inet6 fe80::42:acff:fe11:2  prefixlen 64  scopeid 0x20<link>\r\n",
       {"172.17.0.2"}},
      {"older form gives the word after inet as it is",
       "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n"
       "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n",
       {"addr:192.168.1.20"}},
      {"nothing to find", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_ifconfig_addresses(c.output), c.want);
  }
  // The number after "en" is itself the rank, so en12 gives 12. A name that starts with "en" but
  // does not go on with just digits gets 50, and awdl0 falls behind at 90.
  EXPECT_EQ(_interface_rank("en0"), 0);
  EXPECT_EQ(_interface_rank("en12"), 12);
  EXPECT_EQ(_interface_rank("en"), 50);
  EXPECT_EQ(_interface_rank("enp3s0"), 50);
  EXPECT_EQ(_interface_rank("awdl0"), 90);
}

TEST(IpconfigAddress, TakesThePrivateAddressAfterTheColonWithoutItsNote) {
  std::string output =
      "Windows IP Configuration\r\n\r\n"
      "Ethernet adapter VPN:\r\n"
      "   IPv4 Address. . . . . . . . . . . : 198.18.0.1(Preferred)\r\n"
      "Wireless LAN adapter WLAN:\r\n"
      "   Link-local IPv6 Address . . . . . : fe80::1%12(Preferred)\r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.0.7(Preferred) \r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n";
  EXPECT_EQ(_ipconfig_address(output), "192.168.0.7");
  EXPECT_EQ(_ipconfig_address("        IP Address. . . . . . . . . . . . : 10.0.0.4\n"), "10.0.0.4");
  // A public address is not returned even when it is the sole one found.
  EXPECT_EQ(_ipconfig_address("   IPv4 Address. . . : 8.8.4.4\n"), "");
}

TEST(LanIp, PrefersThePrivateAddressOfTheBestInterface) {
  TempDir dir;
  std::ofstream(dir / "ifconfig.txt") << MAC_IFCONFIG;
  AddressProbe probe;
  probe.probe_host = "127.0.0.1";  // loopback only: the probe then reports 127.0.0.1
  // Here cat prints the saved text, so the real path of starting a program and reading its output
  // is used.
  probe.ifconfig = {"cat", (dir / "ifconfig.txt").string()};

  // The probe's own answer comes first, followed by the ifconfig addresses in rank order. Loopback
  // appears twice because duplicates are kept.
  EXPECT_EQ(_candidates(probe), (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "127.0.0.1", "10.8.0.2"}));
  EXPECT_EQ(lan_ip(probe), "192.168.1.20");
}

TEST(Candidates, FallBackToTheProbeWhenIfconfigIsMissingOrHangs) {
  AddressProbe probe;
  probe.probe_host = "127.0.0.1";
  // The second program would run for 30 seconds, and this limit is what cuts the wait short.
  probe.limit = std::chrono::milliseconds(300);
  for (std::vector<std::string> program : {std::vector<std::string>{"/nonexistent/ifconfig"},
                                           std::vector<std::string>{"sleep", "30"}}) {
    SCOPED_TRACE(program[0]);
    probe.ifconfig = program;
    EXPECT_EQ(_candidates(probe), std::vector<std::string>{"127.0.0.1"});
  }
}

TEST(LanIpWindows, ReadsIpconfigAndFallsBackToLoopback) {
  TempDir dir;
  // Output in a legacy code page is not UTF-8; the bytes are replaced, the address stays.
  std::ofstream(dir / "ipconfig.txt") << "\xd2\xd4\xcc\xab\xcd\xf8:\r\n   IPv4 \xb5\xd8\xd6\xb7 . . : 192.168.0.7(\xca\xd7\xd1\xa1)\r\n";
  AddressProbe probe;
  // The label has bytes that are not UTF-8 between "IPv4" and the colon, so the line must be
  // recognised without its full wording.
  probe.ipconfig = {"cat", (dir / "ipconfig.txt").string()};
  EXPECT_EQ(_lan_ip_windows(probe), "192.168.0.7");
  probe.ipconfig = {"/nonexistent/ipconfig"};
  EXPECT_EQ(_lan_ip_windows(probe), "127.0.0.1");
}

TEST(BindHost, IsTheTrimmedVariableOrLoopback) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
    bool lan;
  } cases[] = {
      {"unset", std::nullopt, "127.0.0.1", false},
      {"empty", "", "127.0.0.1", false},
      {"blanks", " \t \n", "127.0.0.1", false},
      {"padded any-address", "  0.0.0.0\t", "0.0.0.0", true},
      {"localhost", "localhost", "localhost", false},
      {"a LAN address", "192.168.1.20", "192.168.1.20", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object lives for one pass of the loop, so the variable is restored before the next case.
    EnvVar host("ORVANTIS_HOST", c.value);
    EXPECT_EQ(bind_host(), c.want);
    EXPECT_EQ(is_lan_mode(), c.lan);
  }
}

TEST(DataDir, IsCreatedUnderTheHomeFolder) {
  TempDir dir;
  // The redirected home keeps the test from creating a folder in the real one. Since this is
  // declared after the temporary folder it is destroyed first, so HOME is restored before that
  // folder goes away.
  EnvVar home("HOME", dir.path().string());
  std::filesystem::path got = data_dir();
  EXPECT_EQ(got, dir / ".local/share/Orvantis");
  EXPECT_TRUE(std::filesystem::is_directory(got));
}

}  // namespace
}  // namespace orvantis::deskrun
