# Writes page.html into a C++ source as a byte array, so that no character of the
# page can upset the compiler.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from page.html at build time; do not edit.
#include \"agent/webui/page.h\"

namespace orvantis::webui {
namespace {
const unsigned char PAGE[] = {
${bytes}0x00};
}  // namespace

std::string_view page_html() { return {reinterpret_cast<const char*>(PAGE), sizeof(PAGE) - 1}; }

}  // namespace orvantis::webui
")
