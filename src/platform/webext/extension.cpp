// The web-process half of the command bridge. Every document gets its own
// native function `__shell_ipc(payload, reply)`, installed when the document's
// global object is created and before any page script runs. At that moment the
// extension also fixes the document's identity: a document id of its own and
// the document's security origin as the engine knows it, read in a private
// script world that page scripts cannot reach. Each call travels to the UI
// process as bytes, with that identity, the document's own URL at call time
// and its state (still the frame's current document, being unloaded).
// Callbacks and replies from the UI process are addressed to a document and
// are dropped once that document is no longer its frame's current one; each
// callback is answered once the page has taken it. The UI process also learns
// which document a user's input goes to. Frames of another origin than their
// page get no storage access, service worker or granted permission.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/gobject.hpp"
#include "platform/page_scripts.hpp"

namespace {

struct WeakRef {
  explicit WeakRef(gpointer object) { g_weak_ref_init(&ref, object); }
  ~WeakRef() { g_weak_ref_clear(&ref); }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;
  // A new strong reference, or null when the object is gone.
  template <class T>
  T* get() { return static_cast<T*>(g_weak_ref_get(&ref)); }
  GWeakRef ref;
};

template <class T>
using Owned = shellkit::UniqueHandle<T, g_object_unref>;

// Who a document is, fixed when its global object was created.
struct Document {
  guint64 id = 0;
  std::string origin;       // the engine's serialization; "null" when opaque
  bool unloading = false;   // between pagehide and a later pageshow
};

struct FrameRecord {
  std::unique_ptr<WeakRef> frame;
  std::shared_ptr<Document> current;  // the frame's current document
  const void* address = nullptr;      // the frame object, only to know it when it goes
  // Made at the current document's first call and dropped when the frame's
  // current document changes or the frame goes (they keep that document's
  // script contexts alive): the page's script context, which every call's
  // reply function holds on to (else each call would make its wrapper anew and
  // tell the engine of an abandoned object graph when it goes), and a function
  // of the private world that reads the document's URL.
  Owned<JSCContext> page_context;
  Owned<JSCValue> url_reader;

  void drop_contexts() {
    url_reader.reset();
    page_context.reset();
  }
  void make_current(std::shared_ptr<Document> document) {
    current = std::move(document);
    drop_contexts();
  }
};

struct Extension {
  // Engine state is read here, where page scripts cannot redefine it.
  Owned<WebKitScriptWorld> private_world{webkit_script_world_new()};
  // Document ids are unique within the process and, by a random start, across
  // the web processes that a view may go through.
  guint64 next_document = (static_cast<guint64>(g_random_int()) << 32 | g_random_int()) & ~(guint64(1) << 63);
  std::map<guint64, FrameRecord> frames;
  // Per page: the document the user's latest input went to, as last told.
  std::map<guint64, guint64> last_input;

  FrameRecord& record(WebKitFrame* frame) {
    for (auto it = frames.begin(); it != frames.end();) {
      Owned<GObject> alive(it->second.frame->get<GObject>());
      it = alive ? std::next(it) : frames.erase(it);
    }
    FrameRecord& r = frames[webkit_frame_get_id(frame)];
    if (!r.frame) {
      r.frame = std::make_unique<WeakRef>(frame);
      r.address = frame;
      g_object_weak_ref(G_OBJECT(frame), &Extension::frame_gone, this);
    }
    return r;
  }

  static void frame_gone(gpointer data, GObject* frame) {
    for (auto& [id, r] : static_cast<Extension*>(data)->frames) {
      if (r.address == frame) r.drop_contexts();
    }
  }

  // The frame, when `document` is still its current document.
  WebKitFrame* frame_of(guint64 frame_id, guint64 document_id) {
    auto it = frames.find(frame_id);
    if (it == frames.end() || !it->second.current || it->second.current->id != document_id) return nullptr;
    return it->second.frame->get<WebKitFrame>();
  }

  bool is_current(guint64 frame_id, const Document& document) {
    auto it = frames.find(frame_id);
    return it != frames.end() && it->second.current.get() == &document;
  }
};

struct CallSite {
  CallSite(Extension* ext, WebKitWebPage* page, WebKitFrame* frame, std::shared_ptr<Document> document)
      : ext(ext), page(page), frame(frame), frame_id(webkit_frame_get_id(frame)), document(std::move(document)) {}
  Extension* ext;
  WeakRef page;
  WeakRef frame;
  guint64 frame_id;
  std::shared_ptr<Document> document;
};

// A pending reply. The answer to a call made by the frame's current document
// is dropped once that document has gone; a call that was already stale gets
// its refusal.
struct PendingReply {
  Extension* ext;
  guint64 frame_id;
  std::shared_ptr<Document> document;
  bool was_current;
  Owned<JSCValue> reply;
};

std::string error_answer(const char* text) {
  Owned<JSCContext> ctx(jsc_context_new());
  Owned<JSCValue> value(jsc_value_new_string(ctx.get(), text));
  shellkit::GCharPtr json(jsc_value_to_json(value.get(), 0));
  return std::string("{\"ok\":false,\"error\":") + (json ? json.get() : "\"error\"") + "}";
}

void answer(JSCValue* reply, const std::string& text) {
  Owned<JSCValue> result(jsc_value_function_call(reply, G_TYPE_STRING, text.c_str(), G_TYPE_NONE));
}

// The text of a script's result in `ctx`, or "" when it is not a string (or
// the script threw).
std::string string_result(JSCContext* ctx, JSCValue* value) {
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  if (!value || !jsc_value_is_string(value)) return {};
  shellkit::GCharPtr text(jsc_value_to_string(value));
  return text ? text.get() : "";
}

// A string read from the private world of `frame`, or "" when it is not one.
std::string read_private(Extension* ext, WebKitFrame* frame, const char* expression) {
  Owned<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, ext->private_world.get()));
  if (!ctx) return {};
  Owned<JSCValue> value(jsc_context_evaluate(ctx.get(), expression, -1));
  return string_result(ctx.get(), value.get());
}

// The URL of `frame`'s current document, which is neither leaving nor gone,
// through the reader that the frame's record keeps for that document (which
// also keeps the page's script context from then on).
std::string current_url(Extension* ext, FrameRecord& record, WebKitFrame* frame) {
  if (!record.page_context) record.page_context.reset(webkit_frame_get_js_context(frame));
  if (!record.url_reader) {
    Owned<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, ext->private_world.get()));
    if (!ctx) return {};
    Owned<JSCValue> reader(jsc_context_evaluate(ctx.get(), "(function () { return document.URL; })", -1));
    if (jsc_context_get_exception(ctx.get())) jsc_context_clear_exception(ctx.get());
    if (!reader || !jsc_value_is_function(reader.get())) return read_private(ext, frame, "document.URL");
    record.url_reader = std::move(reader);
  }
  Owned<JSCValue> value(jsc_value_function_call(record.url_reader.get(), G_TYPE_NONE));
  return string_result(jsc_value_get_context(record.url_reader.get()), value.get());
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  shellkit::GErrorSlot error;
  Owned<WebKitUserMessage> message(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  std::string text;
  if (message) {
    GVariant* params = webkit_user_message_get_parameters(message.get());
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(params, nullptr);
  }
  if (text.empty()) text = error_answer(error ? error.get()->message : "the command was not answered");
  // The document that asked is gone: its promise goes with it.
  if (pending->was_current && !pending->ext->is_current(pending->frame_id, *pending->document)) return;
  answer(pending->reply.get(), text);
}

void ipc_call(const char* payload, JSCValue* reply, gpointer data) {
  auto* site = static_cast<CallSite*>(data);
  if (!reply || !jsc_value_is_function(reply)) return;
  Owned<WebKitWebPage> page(site->page.get<WebKitWebPage>());
  Owned<WebKitFrame> frame(site->frame.get<WebKitFrame>());
  if (!page || !frame) return;
  if (!payload || !g_utf8_validate(payload, -1, nullptr)) {
    answer(reply, error_answer("malformed command message"));
    return;
  }
  const Document& document = *site->document;
  const bool current = site->ext->is_current(site->frame_id, document);
  // The document's own URL, as the engine has it. (The frame's URI names the
  // next document while this one unloads, and a navigation that was stopped
  // or refused before it committed leaves its address behind there.)
  const std::string url = current && !document.unloading
                              ? current_url(site->ext, site->ext->frames[site->frame_id], frame.get())
                              : read_private(site->ext, frame.get(), "document.URL");
  // Built member by member: a format string would be parsed again for every call.
  GVariant* members[] = {
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, payload, std::strlen(payload), 1),
      g_variant_new_uint64(site->frame_id),
      g_variant_new_uint64(document.id),
      g_variant_new_string(document.origin.c_str()),
      g_variant_new_string(url.c_str()),
      g_variant_new_boolean(webkit_frame_is_main_frame(frame.get())),
      g_variant_new_boolean(current),
      g_variant_new_boolean(document.unloading),
  };
  GVariant* params = g_variant_new_tuple(members, G_N_ELEMENTS(members));
  auto* pending = new PendingReply{site->ext, site->frame_id, site->document, current,
                                   Owned<JSCValue>(JSC_VALUE(g_object_ref(reply)))};
  webkit_web_page_send_message_to_view(page.get(), webkit_user_message_new("invoke", params), nullptr, on_reply,
                                       pending);
}

struct Transition {
  Extension* ext;
  WeakRef page;
  WeakRef frame;
  std::shared_ptr<Document> document;
  bool shown;
};

void announce(WebKitWebPage* page, WebKitFrame* frame, const Document& document) {
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new("document", g_variant_new("(ttsb)", webkit_frame_get_id(frame), document.id,
                                                        document.origin.c_str(), webkit_frame_is_main_frame(frame))),
      nullptr, nullptr, nullptr);
}

// pagehide marks the document as leaving; a pageshow (also a return from the
// back-forward cache) makes it its frame's current document again.
void on_transition(gpointer data) {
  auto* t = static_cast<Transition*>(data);
  t->document->unloading = !t->shown;
  if (!t->shown) return;
  Owned<WebKitWebPage> page(t->page.get<WebKitWebPage>());
  Owned<WebKitFrame> frame(t->frame.get<WebKitFrame>());
  if (!page || !frame) return;
  FrameRecord& r = t->ext->record(frame.get());
  if (r.current == t->document) return;
  r.make_current(t->document);
  announce(page.get(), frame.get(), *t->document);
}

// The events by which a user's input reaches a document (and gives it the
// right to open a window or navigate the top frame).
constexpr const char* input_events[] = {"pointerdown", "pointerup", "mousedown", "mouseup", "click", "auxclick",
                                        "dblclick", "contextmenu", "keydown", "keyup", "keypress", "touchstart",
                                        "touchend"};

struct InputWatch {
  Extension* ext;
  WeakRef page;
  WeakRef frame;
  std::shared_ptr<Document> document;
};

// A user's input went to this document: the UI process learns which document
// that is whenever it is another one than before, ahead of anything the
// page's own handlers then do.
void on_input(JSCValue* event, gpointer data) {
  auto* w = static_cast<InputWatch*>(data);
  if (!event || !jsc_value_is_object(event)) return;
  Owned<JSCValue> trusted(jsc_value_object_get_property(event, "isTrusted"));
  if (!trusted || !jsc_value_to_boolean(trusted.get())) return;
  Owned<WebKitWebPage> page(w->page.get<WebKitWebPage>());
  Owned<WebKitFrame> frame(w->frame.get<WebKitFrame>());
  if (!page || !frame) return;
  guint64& last = w->ext->last_input[webkit_web_page_get_id(page.get())];
  if (last == w->document->id) return;
  last = w->document->id;
  const std::string url = read_private(w->ext, frame.get(), "document.URL");
  webkit_web_page_send_message_to_view(
      page.get(),
      webkit_user_message_new("input", g_variant_new("(ttssb)", webkit_frame_get_id(frame.get()), w->document->id,
                                                     w->document->origin.c_str(), url.c_str(),
                                                     webkit_frame_is_main_frame(frame.get()))),
      nullptr, nullptr, nullptr);
}

void watch_input(Extension* ext, WebKitWebPage* page, WebKitFrame* frame, JSCContext* ctx, JSCValue* global,
                 const std::shared_ptr<Document>& document) {
  Owned<JSCValue> fn(jsc_value_new_function(
      ctx, nullptr, G_CALLBACK(on_input), new InputWatch{ext, WeakRef(page), WeakRef(frame), document},
      [](gpointer p) { delete static_cast<InputWatch*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  for (const char* name : input_events) {
    Owned<JSCValue> done(jsc_value_object_invoke_method(global, "addEventListener", G_TYPE_STRING, name,
                                                        JSC_TYPE_VALUE, fn.get(), G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE));
  }
}

void watch_transitions(Extension* ext, WebKitWebPage* page, WebKitFrame* frame,
                       const std::shared_ptr<Document>& document) {
  Owned<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, ext->private_world.get()));
  if (!ctx) return;
  Owned<JSCValue> global(jsc_context_get_global_object(ctx.get()));
  for (bool shown : {false, true}) {
    Owned<JSCValue> fn(jsc_value_new_function(
        ctx.get(), nullptr, G_CALLBACK(on_transition), new Transition{ext, WeakRef(page), WeakRef(frame), document, shown},
        [](gpointer p) { delete static_cast<Transition*>(p); }, G_TYPE_NONE, 0));
    Owned<JSCValue> done(jsc_value_object_invoke_method(global.get(), "addEventListener", G_TYPE_STRING,
                                                        shown ? "pageshow" : "pagehide", JSC_TYPE_VALUE, fn.get(),
                                                        G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE));
  }
  watch_input(ext, page, frame, ctx.get(), global.get(), document);
}

// The page's main frame. WebKitGTK 2.48 deprecated the call without giving
// this API version another way to reach the main frame; it still answers.
WebKitFrame* main_frame(WebKitWebPage* page) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
}

// The origin of the document the page's main frame shows.
std::string page_origin(Extension* ext, WebKitWebPage* page) {
  WebKitFrame* main = main_frame(page);
  if (!main) return "null";
  auto it = ext->frames.find(webkit_frame_get_id(main));
  if (it != ext->frames.end() && it->second.current) return it->second.current->origin;
  std::string origin = read_private(ext, main, "self.origin");
  return origin.empty() ? "null" : origin;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  auto* ext = static_cast<Extension*>(data);
  FrameRecord& record = ext->record(frame);
  Owned<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, world));
  Owned<JSCValue> global(jsc_context_get_global_object(ctx.get()));
  std::string origin = read_private(ext, frame, "self.origin");
  if (origin.empty()) origin = "null";
  if (!webkit_frame_is_main_frame(frame) && (origin == "null" || origin != page_origin(ext, page))) {
    const auto& script = shellkit::scripts::foreign_frame_js;
    Owned<JSCValue> done(jsc_context_evaluate(ctx.get(), script.data(), static_cast<gssize>(script.size())));
    if (jsc_context_get_exception(ctx.get())) jsc_context_clear_exception(ctx.get());
  }
  if (jsc_value_object_has_property(global.get(), "__shell_ipc") && record.current) {
    // The engine kept the global object (an initial empty document replaced by
    // a document of the same origin): its function now speaks for the new one.
    record.current->id = ext->next_document++;
    record.current->origin = origin;
    record.current->unloading = false;
    record.drop_contexts();
  } else {
    auto document = std::make_shared<Document>();
    document->id = ext->next_document++;
    document->origin = origin;
    record.make_current(document);
    Owned<JSCValue> fn(jsc_value_new_function(
        ctx.get(), "__shell_ipc", G_CALLBACK(ipc_call), new CallSite(ext, page, frame, document),
        [](gpointer p) { delete static_cast<CallSite*>(p); }, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE));
    // Neither writable, enumerable nor configurable.
    jsc_value_object_define_property_data(global.get(), "__shell_ipc", JSCValuePropertyFlags(0), fn.get());
    watch_transitions(ext, page, frame, document);
  }
  // The frame has a new document: whatever earlier ones registered is gone.
  announce(page, frame, *record.current);
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  auto* ext = static_cast<Extension*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), "callback") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tts)"))) {
    webkit_user_message_send_reply(message, webkit_user_message_new("taken", nullptr));
    return TRUE;
  }
  guint64 frame_id = 0, document_id = 0;
  const char* text = nullptr;
  g_variant_get(params, "(tt&s)", &frame_id, &document_id, &text);
  Owned<WebKitFrame> frame(ext->frame_of(frame_id, document_id));
  // The document has gone away: dropped quietly.
  if (frame) {
    Owned<JSCContext> ctx(webkit_frame_get_js_context(frame.get()));
    Owned<JSCValue> receive(jsc_context_get_value(ctx.get(), "__shell_receive"));
    if (receive && jsc_value_is_function(receive.get())) {
      Owned<JSCValue> result(jsc_value_function_call(receive.get(), G_TYPE_STRING, text, G_TYPE_NONE));
    }
  }
  // The UI process counts the message as on its way until it hears this.
  webkit_user_message_send_reply(message, webkit_user_message_new("taken", nullptr));
  return TRUE;
}

// The ASCII serialization of an http(s) URI's origin, "null" for any other.
std::string uri_origin(const char* uri) {
  shellkit::GUriPtr parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr);
  if (!parsed) return "null";
  const std::string scheme = g_uri_get_scheme(parsed.get()) ? g_uri_get_scheme(parsed.get()) : "";
  const std::string host = g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
  const int port = g_uri_get_port(parsed.get());
  if ((scheme != "https" && scheme != "http") || host.empty()) return "null";
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string origin = scheme + "://";
  if (ipv6) origin += '[';
  origin += host;
  if (ipv6) origin += ']';
  if (port > 0 && port != (scheme == "https" ? 443 : 80)) {
    origin += ':';
    origin += std::to_string(port);
  }
  return origin;
}

// A service worker's script is fetched for its registration (by a document
// or a worker) and its updates: only the page's own origin may have one in
// the application's profile. Returning true cancels the request.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer data) {
  auto* ext = static_cast<Extension*>(data);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers || !soup_message_headers_get_one(headers, "Service-Worker")) return FALSE;
  return uri_origin(webkit_uri_request_get_uri(request)) != page_origin(ext, page);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), data);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), data);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  auto* ext = new Extension();  // lives as long as the web process
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   ext);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), ext);
}
