// The open conversation and the list of all of them, shared by the task routes (which
// run every task on the open conversation and record what the page is shown of it)
// and the conversation routes (which list, search, open, start, rename and delete).
// Lives on the bridge's loop only, like the rest of the bridge's state. While a task
// runs (`busy`) the open conversation is never replaced, so the task's reference to
// its session stays good.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/runtime/runtime.h"
#include "common/json.h"

namespace orvantis::bridge {

struct ConversationState {
  runtime::Conversations index;
  runtime::Session session;
  runtime::DisplayLog log{session.id};

  // The conversation that was open when the app last ended, or a new one when there
  // is none or it cannot be read.
  static std::shared_ptr<ConversationState> resume();

  // Replaces the open conversation with a new, empty one.
  void start_new();
  // Opens a saved conversation. Throws HttpError 404 for an unknown id, 422 for a file
  // that cannot be read (which is then listed as damaged and left as it is).
  void open(const std::string& id);

  // Opening in steps, for a conversation too large to read on the loop: `check` (on
  // the loop) throws what `open` throws for a conversation it will not try; `load` (any
  // thread, touching no state here) reads the files and makes the display log and its
  // JSON text, telling `progress` how far it is; `adopt` (on the loop) makes the loaded
  // conversation the open one and hands back the one it replaces, to be freed
  // elsewhere. `load` throws runtime::RuntimeError_ for a file that cannot be read.
  struct Loaded {
    runtime::Session session;
    runtime::DisplayLog log{""};
    std::string entries;  // the log's entries as compact JSON text
    std::optional<runtime::FileStamp> stamp;
  };
  void check(const std::string& id) const;
  static Loaded load(const std::string& id, const std::function<void(const std::string&)>& progress = {});
  Loaded adopt(Loaded loaded);

  // True while a conversation is being read off the loop: no task may start and the
  // open conversation may not change meanwhile.
  bool opening = false;

  // The page is shown `event` (or the task's prompt, end, or an approval answer).
  void record(const Json& event);
  // Called after each record: pages that follow a running task are woken by it.
  std::function<void()> recorded;
  // A task ended, however: the rest of the display log is written, and the session
  // too, so that the list and a later start see what the page saw. Gives what could not
  // be saved, in the user's words (nullopt when everything was written).
  std::optional<std::string> task_ended();

  // The session file as this program last read or wrote it. A command-line run on the
  // same home may continue the open conversation between two tasks of the page; the
  // next task then first reads it again (`catch_up`), so that it neither loses those
  // turns nor writes over them.
  std::optional<runtime::FileStamp> stamp;
  // Reads the open conversation again when its session file is not as this program
  // left it. Throws what `open` throws when it can no longer be read.
  void catch_up();

  // {id, title, size, entries}: what the page draws of the open conversation.
  Json view() const;
};

}  // namespace orvantis::bridge
