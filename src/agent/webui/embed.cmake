# Joins the parts of the page into the one document the bridge serves, then writes it
# into a C++ source as a byte array, so that no character of the page can upset the
# compiler.
#
#   cmake -DPARTS=<part|part|...> -DPAGE=<joined page> [-DOUTPUT=<source>] -P embed.cmake
#
# PARTS is the fixed order of the parts, '|'-separated. Exactly one of them is the markup
# (.html): the whole document with an empty style element and an empty script element,
# each written as its opening tag on one line and its closing tag on the next. The .css
# parts fill the style element and the .js parts fill the script element, each in the
# order listed. The scripts all run as one classic script, so every part shares one
# global scope; a top-level function, class, const, let or var (one written from the
# first column) that two parts both define would silently replace the other (or, for
# const and let, stop the whole script from running), so the join stops with an error
# instead. The check reads the first name of each declaration,
# so the parts declare one top-level name per statement and never by destructuring.

string(REPLACE "|" ";" parts "${PARTS}")

set(markup "")
set(style "")
set(script "")
set(names "")
foreach(part IN LISTS parts)
  file(READ "${part}" text)
  if(part MATCHES "\\.html$")
    if(NOT markup STREQUAL "")
      message(FATAL_ERROR "webui: two markup parts: ${markup_part} and ${part}")
    endif()
    set(markup "${text}")
    set(markup_part "${part}")
  elseif(part MATCHES "\\.css$")
    string(APPEND style "${text}")
  elseif(part MATCHES "\\.js$")
    string(APPEND script "${text}")
    # The newline in front lets the first line match like every other.
    string(REGEX MATCHALL "\n(async +)?(function\\*?|class|const|let|var) +[A-Za-z_$][A-Za-z0-9_$]*"
           defs "\n${text}")
    foreach(def IN LISTS defs)
      string(REGEX REPLACE ".* " "" name "${def}")
      if(DEFINED "defined_in_${name}")
        message(FATAL_ERROR "webui: top-level name '${name}' is defined in both "
                            "${defined_in_${name}} and ${part}")
      endif()
      set("defined_in_${name}" "${part}")
    endforeach()
  else()
    message(FATAL_ERROR "webui: not a part of the page (.html, .css or .js): ${part}")
  endif()
endforeach()

foreach(slot style script)
  string(FIND "${markup}" "\n<${slot}>\n</${slot}>\n" at)
  string(FIND "${markup}" "\n<${slot}>\n</${slot}>\n" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "webui: the markup needs exactly one empty <${slot}> element, "
                        "its tags on lines of their own: ${markup_part}")
  endif()
  string(REPLACE "\n<${slot}>\n</${slot}>\n" "\n<${slot}>\n${${slot}}</${slot}>\n" markup "${markup}")
endforeach()
file(WRITE "${PAGE}" "${markup}")

if(NOT DEFINED OUTPUT)
  return()
endif()
file(READ "${PAGE}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated at build time from the parts of the page; do not edit.
#include \"agent/webui/page.h\"

namespace orvantis::webui {
namespace {
const unsigned char PAGE[] = {
${bytes}0x00};
}  // namespace

std::string_view page_html() { return {reinterpret_cast<const char*>(PAGE), sizeof(PAGE) - 1}; }

}  // namespace orvantis::webui
")
