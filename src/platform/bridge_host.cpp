/*
 * Turns the user messages of a web view's web process into commands run and answered. on_message
 * sorts them by name; on_invoke builds an Invocation, has the access policy judge it, then runs a
 * small call on the spot or puts it in the web view's queue, from which drain passes items in
 * order to carry_out and run_call. The queues and byte counts have no lock: they belong to the
 * main thread, and a reading worker gets back to them through app_.post. Document and input
 * messages keep the records that page_caller and gesture_caller answer from.
 */
#include "platform/bridge_host.hpp"

#include "platform/app.hpp"

#include <chrono>
#include <optional>
#include "platform/core/bridge_message.hpp"
#include "platform/builtin_commands.hpp"
#include "platform/core/command_guard.hpp"
#include "platform/gobject.hpp"
#include "platform/web_data.hpp"
#include "platform/window.hpp"

namespace shellkit {

namespace {

// Sends the answer of one call back to the web process that made it.
class MessageReply final : public Reply::Sink {
 public:
  // Takes a reference of its own to the message, since a command may answer long after on_message
  // has returned.
  MessageReply(App& app, WebKitUserMessage* message)
      : app_(app), message_(GObjectPtr<WebKitUserMessage>::ref(message)) {}

  // The answer object's text, written around the value's as a tree of the
  // whole answer would be (its members sorted by name) without building one.
  void send(bool ok, nlohmann::json value) override {
    // Invalid UTF-8 is replaced here, where dump's default would throw; g_variant_new_string in
    // deliver needs valid UTF-8 too. A failed call with the value "no" is sent as
    // {"error":"no","ok":false}.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (ok) send_serialized(std::move(text));
    else deliver("{\"error\":" + text + ",\"ok\":false}");
  }

  // The text is pasted in unparsed, so it must already be one complete JSON value: 5 becomes
  // {"ok":true,"value":5}.
  void send_serialized(std::string value_text) override {
    deliver("{\"ok\":true,\"value\":" + value_text + "}");
  }

 private:
  // Commands on workers answer through here too, and WebKit has to be called on the main thread.
  // The closure owns the text and a reference to the message, so this sink may be gone when the
  // main loop runs it.
  void deliver(std::string text) {
    auto message = message_;
    auto deliver = [message, text = std::move(text)] {
      webkit_user_message_send_reply(message.get(),
                                     webkit_user_message_new("reply", g_variant_new_string(text.c_str())));
    };
    if (app_.on_main_thread()) deliver();
    else app_.post(std::move(deliver));
  }

  App& app_;
  GObjectPtr<WebKitUserMessage> message_;
};

// What the web process says about one call: the payload and the calling
// document's identity and state, as the engine knows them. The payload comes
// as bytes: nothing of it is looked at here.
struct CallMessage {
  GVariantPtr payload;
  guint64 frame_id = 0;
  guint64 document_id = 0;
  std::string document_origin;
  std::string document_url;
  bool main_frame = false;
  // The defaults describe a document that may not speak: call_caller needs current to be true and
  // unloading to be false.
  bool current = false;
  bool unloading = true;

  // A view into the payload's own bytes, valid while some reference to that variant is held.
  // Without data the length is forced to 0, so the view is empty.
  std::string_view text() const {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(payload.get(), &size, 1);
    return {static_cast<const char*>(data), data ? size : 0};
  }
};

// The type is checked before unpacking because g_variant_get requires a format that matches the
// value.
Result<CallMessage> read_call_message(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ayttssbbb)"))) return fail("malformed command message");
  CallMessage m;
  GVariant* payload = nullptr;
  const char* origin = nullptr;
  const char* url = nullptr;
  gboolean main_frame = FALSE, current = FALSE, unloading = TRUE;
  // "@ay" hands over a new reference, adopted below; "&s" lends pointers into `params`, which is
  // why both strings are copied.
  g_variant_get(params, "(@aytt&s&sbbb)", &payload, &m.frame_id, &m.document_id, &origin, &url, &main_frame,
                &current, &unloading);
  m.payload = GVariantPtr::adopt(payload);
  m.document_origin = origin ? origin : "";
  m.document_url = url ? url : "";
  m.main_frame = main_frame;
  m.current = current;
  m.unloading = unloading;
  return m;
}

// The caller of one call, as the engine identified its document.
Caller call_caller(const Window& w, CallMessage& call) {
  // Moves the URL and origin out of `call` but leaves its payload, which on_invoke goes on reading
  // afterwards.
  Caller caller;
  caller.window_label = w.label();
  caller.webview_label = w.label();
  caller.url = std::move(call.document_url);
  caller.origin = std::move(call.document_origin);
  caller.local = is_local_content(caller.url, caller.origin);
  caller.main_frame = call.main_frame;
  // Both must hold: a document that is current but already unloading gives false, and on_invoke
  // then skips the access policy.
  caller.document_active = call.current && !call.unloading;
  caller.webview_id = w.id();
  caller.frame_id = call.frame_id;
  caller.document_id = call.document_id;
  return caller;
}

}  // namespace

// One call, or one document announcement, waiting for its turn.
struct BridgeHost::Waiting {
  // Set for a call and null for an announcement, which fills `document` instead; carry_out tells
  // the two apart by that.
  std::shared_ptr<Invocation> call;
  GVariantPtr payload;                    // the call's bytes, until they have been read
  std::size_t bytes = 0;
  Result<CommandMessage> message = fail("malformed command message");  // written by the reader
  std::optional<DocumentNote> document;
  std::uint64_t webview_id = 0;
  bool ready = false;                     // read (main thread)
};

BridgeHost::BridgeHost(App& app, CommandTable bare_commands)
    : app_(app), builtin_groups_(builtin_command_groups()), bare_commands_(std::move(bare_commands)) {
  // Reading large calls takes cores from nothing else for long.
  app_.workers().set_limit(reader_class, 2);
}

Caller BridgeHost::page_caller(const Window& w) const {
  Caller caller;
  caller.window_label = caller.webview_label = w.label();
  // The address comes from the window, the origin and document id from the last main-frame
  // announcement that was applied.
  caller.url = w.url();
  // Unknown until the web process has announced the page's document: then
  // the caller has no origin and matches no grant.
  if (auto d = page_documents_.find(w.id()); d != page_documents_.end()) {
    caller.origin = d->second.origin;
    caller.document_id = d->second.id;
  }
  caller.local = is_local_content(caller.url, caller.origin);
  caller.main_frame = true;
  caller.document_active = true;
  caller.webview_id = w.id();
  return caller;
}

Caller BridgeHost::gesture_caller(const Window& w) const {
  auto input = input_documents_.find(w.id());
  // The page stands in only when no input was recorded. Input to a document since replaced still
  // names that document, with document_active false, and does not fall back to the page.
  if (input == input_documents_.end()) return page_caller(w);
  const InputDocument& d = input->second;
  Caller caller;
  caller.window_label = caller.webview_label = w.label();
  caller.url = d.uri;
  caller.origin = d.origin;
  caller.local = is_local_content(caller.url, caller.origin);
  caller.main_frame = d.main_frame;
  caller.document_active = d.current;
  caller.webview_id = w.id();
  caller.frame_id = d.frame;
  caller.document_id = d.document;
  return caller;
}

void BridgeHost::forget_page(std::uint64_t webview_id) {
  page_documents_.erase(webview_id);
  input_documents_.erase(webview_id);
  // What waited for the page goes unanswered: its promises went with it.
  if (auto q = queues_.find(webview_id); q != queues_.end()) {
    // The queue's bytes leave the application's total with it, or they would count against other
    // web views for good. A worker still reading holds its item by shared pointer, and the drain
    // it posts later finds no such queue and returns.
    waiting_bytes_ -= q->second.bytes;
    queues_.erase(q);
  }
}

void BridgeHost::on_message(Window& w, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "invoke") == 0) {
    on_invoke(w, message);
  } else if (g_strcmp0(name, "document") == 0) {
    on_document(w, webkit_user_message_get_parameters(message));
  } else if (g_strcmp0(name, "input") == 0) {
    on_input(w, webkit_user_message_get_parameters(message));
  }
}

void BridgeHost::on_input(Window& w, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ttssb)"))) return;
  guint64 frame = 0, document = 0;
  const char* origin = nullptr;
  const char* uri = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(tt&s&sb)", &frame, &document, &origin, &uri, &main_frame);
  // Recorded at once, not behind waiting calls. It replaces the web view's earlier input and
  // counts as current until apply_document sees another document in the same frame.
  input_documents_[w.id()] = InputDocument{frame, document, origin, uri, main_frame != FALSE, true};
}

void BridgeHost::on_document(Window& w, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ttsb)"))) return;
  guint64 frame = 0, document = 0;
  const char* origin = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(tt&sb)", &frame, &document, &origin, &main_frame);
  DocumentNote note{frame, document, origin ? origin : "", main_frame != FALSE};
  // After the calls that came before it.
  auto q = queues_.find(w.id());
  if (q == queues_.end() || q->second.items.empty()) {
    apply_document(w.id(), note);
    return;
  }
  auto item = std::make_shared<Waiting>();
  item->document = std::move(note);
  item->webview_id = w.id();
  // There is nothing to read, so it is ready from the start. Its bytes stay 0: it adds to the
  // number of waiting items but not to the byte totals.
  item->ready = true;
  q->second.items.push_back(std::move(item));
}

void BridgeHost::apply_document(std::uint64_t webview_id, const DocumentNote& note) {
  // The frame has a new current document: what earlier ones registered goes,
  // and the user's input to an earlier one stands for nobody now.
  app_.events().document_replaced(webview_id, note.frame, note.document);
  // If the input went to document 7 of frame 3, a note for document 9 in frame 3 clears `current`;
  // a note for another frame, or for document 7 again, leaves it.
  if (auto input = input_documents_.find(webview_id);
      input != input_documents_.end() && input->second.frame == note.frame && input->second.document != note.document) {
    input->second.current = false;
  }
  if (note.main_frame) page_documents_[webview_id] = PageDocument{note.document, note.origin};
}

void BridgeHost::on_invoke(Window& w, WebKitUserMessage* message) {
  auto reply = Reply(std::make_shared<MessageReply>(app_, message));
  auto call = read_call_message(webkit_user_message_get_parameters(message));
  if (!call) {
    reply.reject(call.message());
    return;
  }
  const std::string_view text = call->text();
  // Checked before any of the text is parsed, so an oversized message costs no reading.
  if (text.size() > max_command_message_bytes) {
    reply.reject("command message too large");
    return;
  }
  // The decision needs the identifier only: nothing beyond the head is read yet.
  auto identifier = read_command_head(text);
  if (!identifier) {
    reply.reject(identifier.message());
    return;
  }
  // The arguments start as an empty object and are filled in once the body has been parsed.
  // `reply` is copied, so the refusals below can still use the local one.
  auto inv = std::make_shared<Invocation>(
      Invocation{app_, std::move(*identifier), {}, nlohmann::json::object(), call_caller(w, *call), {}, reply,
                 text.size()});
  // A function kept from an earlier document of the frame, or a document on
  // its way out, speaks for nobody.
  const AccessPolicy& access = app_.context().access;
  if (inv->caller.document_active) inv->access = access ? access(inv->identifier, inv->caller) : AccessDecision{};
  if (!inv->access.allowed) {
    reply.reject("Command " + inv->identifier + " not allowed by ACL");
    return;
  }

  Queue& queue = queues_[w.id()];
  // A small call may skip the queue only when nothing waits; otherwise it would overtake earlier
  // calls and document announcements.
  if (queue.items.empty() && text.size() <= read_inline_bytes) {
    auto parsed = parse_command_message(text);
    if (!parsed) {
      reply.reject(parsed.message());
      return;
    }
    inv->args = std::move(parsed->args);
    run_call(inv, text.size());
    return;
  }
  // The sums include the new call: with 40 MiB waiting for this web view, one of 30 MiB makes 70,
  // over the 64 allowed, and is refused.
  if (queue.items.size() >= max_waiting_calls || queue.bytes + text.size() > max_waiting_bytes ||
      waiting_bytes_ + text.size() > max_waiting_bytes_total) {
    reply.reject("too many calls waiting: a window's pages may have at most " + std::to_string(max_waiting_calls) +
                 " calls or " + std::to_string(max_waiting_bytes >> 20) + " MiB waiting to be carried out");
    return;
  }
  auto item = std::make_shared<Waiting>();
  item->call = inv;
  item->bytes = text.size();
  queue.items.push_back(item);
  queue.bytes += item->bytes;
  waiting_bytes_ += item->bytes;
  if (text.size() <= read_inline_bytes) {
    item->message = parse_command_message(text);
    // No drain is posted for it: the queue was not empty, so an earlier item's reader or an
    // unfinished drain will get to this one.
    item->ready = true;
    return;
  }
  // Moving the reference keeps the bytes alive for the worker after this function and the
  // message's parameters are done with.
  item->payload = std::move(call->payload);
  const std::uint64_t webview_id = w.id();
  app_.workers().spawn(reader_class, [this, item, webview_id] {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(item->payload.get(), &size, 1);
    item->message = parse_command_message(std::string_view(static_cast<const char*>(data), data ? size : 0));
    // Frees the raw bytes as soon as they are parsed, not when the item's turn comes.
    item->payload = GVariantPtr();
    // `ready` is set on the main thread, after the worker has written `message`. drain reads
    // `message` only behind that flag, so neither needs a lock.
    app_.post([this, item, webview_id] {
      item->ready = true;
      drain(webview_id);
    });
  });
}

void BridgeHost::drain(std::uint64_t webview_id) {
  constexpr auto turn = std::chrono::milliseconds(4);
  const auto until = std::chrono::steady_clock::now() + turn;
  for (;;) {
    // Looked up afresh each round: carrying out an item runs command code, and a queue erased by
    // forget_page would leave an old iterator dangling.
    auto q = queues_.find(webview_id);
    // An unread item at the front holds back ready ones behind it, which keeps the order. Its own
    // reader posts the next drain.
    if (q == queues_.end() || q->second.items.empty() || !q->second.items.front()->ready) return;
    // The time is checked between items, so one long command can overrun the 4 ms. The rest is
    // posted, giving the main loop a chance at other work.
    if (std::chrono::steady_clock::now() >= until) {
      app_.post([this, webview_id] { drain(webview_id); });
      return;
    }
    // Taken off the queue and out of both byte counts before it runs, so a command that reaches
    // the queue finds it consistent.
    std::shared_ptr<Waiting> item = std::move(q->second.items.front());
    q->second.items.pop_front();
    q->second.bytes -= item->bytes;
    waiting_bytes_ -= item->bytes;
    carry_out(*item);
  }
}

void BridgeHost::carry_out(Waiting& item) {
  if (item.document) {
    apply_document(item.webview_id, *item.document);
    return;
  }
  // Malformed arguments are reported here, in the call's turn, and not when the worker found them.
  if (!item.message) {
    item.call->reply.reject(item.message.message());
    return;
  }
  item.call->args = std::move(item.message->args);
  run_call(item.call, item.bytes);
}

void BridgeHost::run_call(const std::shared_ptr<Invocation>& inv, std::size_t message_bytes) {
  // "plugin:window|close" gives the plugin "window" and the command "close"; a name without the
  // prefix is looked up whole in the application's own table.
  if (auto target = split_plugin_identifier(inv->identifier)) {
    inv->command = std::string(target->command);
    dispatch(*inv, target->plugin);
  } else {
    inv->command = inv->identifier;
    run_from(bare_commands_, *inv, bare_work_class);
  }
  // A large tree of arguments is taken apart on a worker, not in the main loop.
  if (message_bytes > read_inline_bytes && !inv->args.empty()) {
    // A worker command has taken the arguments along with the moved invocation, which leaves
    // nothing here to dispose of; this serves calls that ran on the main thread or were refused.
    app_.workers().spawn(reader_class, [doomed = std::move(inv->args)] {});
  }
}

const CommandTable* BridgeHost::command_table(std::string_view plugin_name) const {
  // Built-in groups come first, so a plugin registered under a name such as "window" is not
  // reached through the bridge.
  if (auto g = builtin_groups_.find(plugin_name); g != builtin_groups_.end()) return &g->second;
  if (Plugin* p = app_.plugin(plugin_name)) return &p->commands();
  return nullptr;
}

void BridgeHost::dispatch(Invocation& inv, std::string_view plugin_name) {
  const CommandTable* table = command_table(plugin_name);
  if (!table) {
    inv.reply.reject("plugin " + std::string(plugin_name) + " not found");
    return;
  }
  run_from(*table, inv, plugin_name);
}

void BridgeHost::run_from(const CommandTable& table, Invocation& inv, std::string_view work_class) {
  auto it = table.find(inv.command);
  // A command that is listed but not served gets the same answer as one that does not exist.
  if (it == table.end() || !it->second.served()) {
    inv.reply.reject(Command::unknown(inv.command));
    return;
  }
  const Command& command = it->second;
  if (command.threading == Threading::main) {
    run_guarded(inv.reply, inv.identifier, [&] { command.run(inv); });
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  // Each plugin's (and built-in group's) commands are a work class of their own.
  app_.workers().spawn(work_class, [shared, command] {
    run_guarded(shared->reply, shared->identifier, [&] { command.run(*shared); });
  });
}

Result<Channel> Invocation::channel(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: command " + command +
                " missing required key " + std::string(key));
  }
  // The argument must be an object holding an unsigned number under channel_key; a negative or
  // fractional id is refused, so the get below cannot fail on type.
  if (!it->is_object() || !it->contains(channel_key) || !(*it)[channel_key].is_number_unsigned()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a channel");
  }
  return callback_channel((*it)[channel_key].get<std::uint64_t>());
}

Channel Invocation::callback_channel(std::uint64_t callback_id) const {
  // The web view, frame and document come from the established caller; the page chooses nothing
  // but the callback id.
  return Channel{caller.webview_id, caller.frame_id, callback_id, caller.document_id};
}

}  // namespace shellkit
