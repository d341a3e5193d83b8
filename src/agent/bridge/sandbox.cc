// Route group "sandbox": POST /local/sandbox/rerun runs a command that the sandbox
// refused once more, outside it. Only the user can ask for that, from the page that
// holds the token and after a confirmation there; the model has no way to.
//
// The route is given the id of the tool call, never a command: it runs exactly the
// command of that call of the open conversation, in the same folder and with the same
// time limit, and only a call whose result carries the sandbox's refusal line, once.
// Its result goes into the conversation as a note that the model reads on the next
// turn, and into the display log, where the page draws it under the card. Nothing else
// may change the conversation meanwhile: the route refuses while a task runs and holds
// the busy flag while the command runs.
#include <fmt/format.h>

#include "agent/bridge/bridge.h"
#include "agent/bridge/conversation.h"
#include "agent/config/config.h"
#include "common/log.h"

namespace orvantis::bridge {
namespace {

// A member that is text, or "".
std::string text_of(const Json& item, const char* key) {
  if (!item.is_object()) return "";
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// The `run_command` call with this id, its arguments parsed, and whether its result
// carries the sandbox's refusal: from the conversation's items, or, for a control plane
// that sends no items, from what the page was shown of the call. nullopt when neither
// holds it.
struct Call {
  Json args;
  bool refused = false;
};
std::optional<Call> find_command(const Json& items, const Json& shown, const std::string& call_id) {
  auto parse = [](const Json& item, const char* key) {
    auto a = item.find(key);
    if (a != item.end() && a->is_object()) return *a;
    if (a != item.end() && a->is_string())
      if (auto parsed = parse_json(a->get<std::string>()); parsed && parsed->is_object()) return *parsed;
    return Json(Json::object());
  };
  auto refusal = [](const std::string& output) { return output.find(tools::SANDBOX_REFUSED) != std::string::npos; };
  std::optional<Call> found;
  for (const Json& item : items) {
    if (text_of(item, "call_id") != call_id) continue;
    if (text_of(item, "type") == "function_call" && text_of(item, "name") == "run_command") found = Call{parse(item, "arguments")};
    if (found && text_of(item, "type") == "function_call_output") found->refused = refusal(text_of(item, "output"));
  }
  if (found) return found;
  for (const Json& e : shown) {
    if (text_of(e, "call_id") != call_id) continue;
    if (text_of(e, "type") == "tool" && text_of(e, "name") == "run_command") found = Call{parse(e, "args")};
    if (found && text_of(e, "type") == "tool_result") found->refused = refusal(text_of(e, "output"));
  }
  return found;
}

bool ran_outside_already(const Json& entries, const std::string& call_id) {
  for (const Json& e : entries)
    if (text_of(e, "type") == "note" && text_of(e, "call_id") == call_id) return true;
  return false;
}

asio::awaitable<Response> rerun(Bridge& b, Request& req) {
  if (b.state.busy) throw HttpError{409, "任务还在跑，等它结束（或者先停止）再在沙箱外运行"};
  ConversationState& conv = *b.conversation;
  std::string call_id = req.str("call_id");
  std::optional<Call> call = find_command(conv.session.items, conv.log.entries(), call_id);
  if (!call) throw HttpError{404, "这个对话里找不到这条命令"};
  std::string command = text_of(call->args, "cmd");
  if (command.empty()) throw HttpError{404, "这个对话里找不到这条命令"};
  if (!call->refused) throw HttpError{409, "这条命令没有被沙箱挡住，不用在沙箱外运行"};
  if (ran_outside_already(conv.log.entries(), call_id)) throw HttpError{409, "这条命令已经在沙箱外运行过一次了"};
  std::string cwd = text_of(call->args, "cwd");
  if (cwd.empty()) cwd = ".";

  // No task may start on the conversation while the command runs, nor a second run.
  b.state.busy = true;
  struct Release {
    Bridge& b;
    ~Release() { b.state.busy = false; }
  } release{b};
  tools::LocalTools t = command_tools(b, config::load());
  std::string output;
  try {
    output = co_await t.run_command(command, cwd, {}, true);
  } catch (const tools::ToolError& e) {
    output = "执行失败：" + e.message();
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    output = "执行异常：" + describe(e);
  }

  // The model reads the note as the user's word on the next turn.
  std::string note = fmt::format("（备注）用户让这条命令不用沙箱又运行了一次：{}\n结果：{}", command, output);
  conv.session.items.push_back(Json{{"role", "user"}, {"content", note}});
  conv.record(Json{{"type", "note"}, {"call_id", call_id}, {"command", command}, {"output", output}});
  conv.task_ended();
  co_return json_reply(Json{{"ok", true}, {"output", output}});
}

}  // namespace

void register_sandbox_routes(Bridge& b) {
  b.add({"POST", "/local/sandbox/rerun", Guard::TOKEN, {{"call_id", Field::STRING, true, 1, 200}}, {},
         [&b](Request& req) { return rerun(b, req); }});
}

}  // namespace orvantis::bridge
