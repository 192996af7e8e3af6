/*
 * Takes the messages of a window's web process and answers its command calls. A document
 * announcement tells the event bus that the frame has a new document and, for the main frame,
 * updates the record page_caller reads. A call is unpacked, given a caller built from what the
 * engine reported rather than from the payload, and checked against the access policy. It is then
 * routed by identifier: plugin-prefixed calls go through a command table, on the main thread or a
 * worker, and bare ones to the application's handler. Answers go back through MessageReply, which
 * sends them on the main thread.
 */
#include "platform/bridge_host.hpp"

#include "platform/app.hpp"
#include "platform/bridge_message.hpp"
#include "platform/builtin_commands.hpp"
#include "platform/command_guard.hpp"
#include "platform/gobject.hpp"
#include "platform/web_data.hpp"
#include "platform/window.hpp"

namespace shellkit {

namespace {

// Sends the answer of one call back to the web process that made it.
class MessageReply final : public Reply::Sink {
 public:
  // Holds its own reference to the message, because a worker may answer long after the handler
  // that received it has returned.
  MessageReply(App& app, WebKitUserMessage* message)
      : app_(app), message_(GObjectPtr<WebKitUserMessage>::ref(message)) {}

  void send(bool ok, nlohmann::json value) override {
    nlohmann::json body = ok ? nlohmann::json{{"ok", true}, {"value", std::move(value)}}
                             : nlohmann::json{{"ok", false}, {"error", std::move(value)}};
    // Bytes that are not valid UTF-8 become replacement characters. With the default error handler
    // dump would throw instead, and this answer would not be sent.
    deliver(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void send_serialized(std::string value_text) override {
    // The text is spliced in without parsing, so it must already be one complete JSON value: [1,2]
    // gives {"ok":true,"value":[1,2]}.
    deliver("{\"ok\":true,\"value\":" + value_text + "}");
  }

 private:
  void deliver(std::string text) {
    // The lambda takes its own copy of the pointer, not this sink, since a posted answer can run
    // after the sink is destroyed.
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
// document's identity and state, as the engine knows them.
struct CallMessage {
  // Borrowed from the message's parameters, so it is valid only while the message is held. The two
  // strings below are copies and can be moved into the caller.
  const char* payload = nullptr;
  guint64 frame_id = 0;
  guint64 document_id = 0;
  std::string document_origin;
  std::string frame_uri;
  bool main_frame = false;
  // The defaults of this flag and the next describe an inactive document, so a record that was not
  // filled in cannot pass for a live one.
  bool current = false;
  bool unloading = true;
};

Result<CallMessage> read_call_message(GVariant* params) {
  // The type must be checked before unpacking, because g_variant_get requires a format that
  // matches the value. The order is payload, frame id, document id, origin, URL, then the three
  // flags.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sttssbbb)"))) return fail("malformed command message");
  CallMessage m;
  const char* origin = nullptr;
  const char* uri = nullptr;
  // g_variant_get writes a full gboolean, which is an int, so the flags are read into locals and
  // not straight into the bool fields.
  gboolean main_frame = FALSE, current = FALSE, unloading = TRUE;
  g_variant_get(params, "(&stt&s&sbbb)", &m.payload, &m.frame_id, &m.document_id, &origin, &uri, &main_frame,
                &current, &unloading);
  m.document_origin = origin;
  m.frame_uri = uri;
  m.main_frame = main_frame;
  m.current = current;
  m.unloading = unloading;
  return m;
}

// The caller of one call, as the engine identified its document.
Caller call_caller(const Window& w, CallMessage&& call) {
  Caller caller;
  caller.window_label = w.label();
  caller.webview_label = w.label();
  caller.url = std::move(call.frame_uri);
  caller.origin = std::move(call.document_origin);
  // Reads the caller's fields, not the call's, whose strings were moved out just above.
  caller.local = is_local_content(caller.url, caller.origin);
  caller.main_frame = call.main_frame;
  caller.document_active = call.current && !call.unloading;
  caller.webview_id = w.id();
  caller.frame_id = call.frame_id;
  caller.document_id = call.document_id;
  return caller;
}

}  // namespace

BridgeHost::BridgeHost(App& app, BareCommandHandler invoke_handler)
    : app_(app), builtin_groups_(builtin_command_groups()), invoke_handler_(std::move(invoke_handler)) {}

Caller BridgeHost::page_caller(const Window& w) const {
  Caller caller;
  caller.window_label = caller.webview_label = w.label();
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

void BridgeHost::forget_page(std::uint64_t webview_id) { page_documents_.erase(webview_id); }

void BridgeHost::on_message(Window& w, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "invoke") == 0) {
    on_invoke(w, message);
  } else if (g_strcmp0(name, "document") == 0) {
    on_document(w, webkit_user_message_get_parameters(message));
  }
}

void BridgeHost::on_document(Window& w, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ttsb)"))) return;
  guint64 frame = 0, document = 0;
  const char* origin = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(tt&sb)", &frame, &document, &origin, &main_frame);
  // The frame has a new current document: what earlier ones registered goes.
  app_.events().document_replaced(w.id(), frame, document);
  // A subframe's announcement stops at the event bus. Storing it here would make page_caller judge
  // the whole page by an embedded document.
  if (main_frame) page_documents_[w.id()] = PageDocument{document, origin ? origin : ""};
}

void BridgeHost::on_invoke(Window& w, WebKitUserMessage* message) {
  // The reply is created before anything is parsed, so that even a malformed message gets an
  // answer.
  auto reply = Reply(std::make_shared<MessageReply>(app_, message));
  auto call = read_call_message(webkit_user_message_get_parameters(message));
  if (!call) {
    reply.reject(call.message());
    return;
  }
  auto message_json = parse_command_message(call->payload);
  if (!message_json) {
    reply.reject(message_json.message());
    return;
  }
  auto inv = std::make_shared<Invocation>(Invocation{app_, std::move(message_json->identifier), {},
                                                     std::move(message_json->args), call_caller(w, std::move(*call)),
                                                     {}, reply});
  std::string_view id = inv->identifier;

  // A function kept from an earlier document of the frame, or a document on
  // its way out, speaks for nobody.
  const AccessPolicy& access = app_.context().access;
  // An inactive document never reaches the policy. It keeps the default decision, as does a call
  // when no policy is set.
  if (inv->caller.document_active) inv->access = access ? access(id, inv->caller) : AccessDecision{};
  if (!inv->access.allowed) {
    reply.reject("Command " + inv->identifier + " not allowed by ACL");
    return;
  }
  // "plugin:event|listen" runs the command "listen" of the group "event". An identifier without
  // the prefix is itself the command name.
  if (auto target = split_plugin_identifier(id)) {
    inv->command = std::string(target->command);
    dispatch(*inv, target->plugin);
    return;
  }
  inv->command = inv->identifier;
  run_guarded(inv->reply, inv->identifier, [this, &inv] {
    // A handler returns false for a command it does not know. That, like having no handler, is
    // answered as not found.
    if (!invoke_handler_ || !invoke_handler_(*inv)) inv->reply.reject("Command " + inv->identifier + " not found");
  });
}

const CommandTable* BridgeHost::command_table(std::string_view plugin_name) const {
  // Built-in groups are searched first, so a plugin registered as "window" cannot replace the
  // built-in window commands.
  if (auto g = builtin_groups_.find(plugin_name); g != builtin_groups_.end()) return &g->second;
  if (Plugin* p = app_.plugin(plugin_name)) return &p->commands();
  return nullptr;
}

// Runs or queues the command, and rejects the call if the group or command is unknown. A worker
// command moves the contents out of inv, so the caller must not use it afterwards; on_invoke
// returns at once.
void BridgeHost::dispatch(Invocation& inv, std::string_view plugin_name) {
  const CommandTable* table = command_table(plugin_name);
  if (!table) {
    inv.reply.reject("plugin " + std::string(plugin_name) + " not found");
    return;
  }
  auto it = table->find(inv.command);
  if (it == table->end()) {
    inv.reply.reject("Command " + inv.command + " not found");
    return;
  }
  const Command& command = it->second;
  if (command.threading == Threading::main) {
    run_guarded(inv.reply, inv.identifier, [&] { command.run(inv); });
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  // Each plugin's (and built-in group's) commands are a work class of their own.
  app_.workers().spawn(plugin_name, [shared, command] {
    run_guarded(shared->reply, shared->identifier, [&] { command.run(*shared); });
  });
}

Result<Channel> Invocation::channel(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: command " + command +
                " missing required key " + std::string(key));
  }
  // The object test comes first because the key lookups need an object. Negative, fractional and
  // string ids are refused, so the conversion below cannot fail on type.
  if (!it->is_object() || !it->contains(channel_key) || !(*it)[channel_key].is_number_unsigned()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a channel");
  }
  return callback_channel((*it)[channel_key].get<std::uint64_t>());
}

// A callback id means something only inside the document that issued it, so the channel also
// carries the web view, frame and document of this call.
Channel Invocation::callback_channel(std::uint64_t callback_id) const {
  return Channel{caller.webview_id, caller.frame_id, callback_id, caller.document_id};
}

}  // namespace shellkit
