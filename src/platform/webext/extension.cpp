// The web-process half of the command bridge. For every frame it installs the
// native function `__shell_ipc(payload, reply)`; each call travels to the UI
// process tagged with the frame's real URI and whether it is the main frame,
// as the engine knows them. Callbacks from the UI process are delivered back
// into the frame that registered them.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <string>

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
struct Unref {
  void operator()(T* p) const { if (p) g_object_unref(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

// Frames by id, so callbacks reach the right document.
struct Extension {
  std::map<guint64, std::unique_ptr<WeakRef>> frames;

  void remember(WebKitFrame* frame) {
    for (auto it = frames.begin(); it != frames.end();) {
      Owned<GObject> alive(it->second->get<GObject>());
      it = alive ? std::next(it) : frames.erase(it);
    }
    frames[webkit_frame_get_id(frame)] = std::make_unique<WeakRef>(frame);
  }

  WebKitFrame* find(guint64 id) {
    auto it = frames.find(id);
    return it == frames.end() ? nullptr : it->second->get<WebKitFrame>();
  }
};

struct CallSite {
  CallSite(WebKitWebPage* page, WebKitFrame* frame) : page(page), frame(frame), frame_id(webkit_frame_get_id(frame)) {}
  WeakRef page;
  WeakRef frame;
  guint64 frame_id;
};

std::string error_answer(const char* text) {
  Owned<JSCContext> ctx(jsc_context_new());
  Owned<JSCValue> value(jsc_value_new_string(ctx.get(), text));
  char* json = jsc_value_to_json(value.get(), 0);
  std::string answer = std::string("{\"ok\":false,\"error\":") + (json ? json : "\"error\"") + "}";
  g_free(json);
  return answer;
}

void answer(JSCValue* reply, const std::string& text) {
  Owned<JSCValue> result(jsc_value_function_call(reply, G_TYPE_STRING, text.c_str(), G_TYPE_NONE));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  Owned<JSCValue> reply(JSC_VALUE(data));
  GError* error = nullptr;
  Owned<WebKitUserMessage> message(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  std::string text;
  if (message) {
    GVariant* params = webkit_user_message_get_parameters(message.get());
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(params, nullptr);
  }
  if (text.empty()) text = error_answer(error ? error->message : "the command was not answered");
  if (error) g_error_free(error);
  answer(reply.get(), text);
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
  const char* uri = webkit_frame_get_uri(frame.get());
  GVariant* params = g_variant_new("(stsb)", payload, site->frame_id, uri ? uri : "",
                                   webkit_frame_is_main_frame(frame.get()));
  webkit_web_page_send_message_to_view(page.get(), webkit_user_message_new("invoke", params), nullptr, on_reply,
                                       g_object_ref(reply));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  auto* ext = static_cast<Extension*>(data);
  ext->remember(frame);
  Owned<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, world));
  Owned<JSCValue> fn(jsc_value_new_function(
      ctx.get(), "__shell_ipc", G_CALLBACK(ipc_call), new CallSite(page, frame),
      [](gpointer p) { delete static_cast<CallSite*>(p); }, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE));
  Owned<JSCValue> global(jsc_context_get_global_object(ctx.get()));
  // Neither writable, enumerable nor configurable.
  jsc_value_object_define_property_data(global.get(), "__shell_ipc", JSCValuePropertyFlags(0), fn.get());
  // The frame has a new document: whatever it registered before is gone.
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new("document-reset", g_variant_new("(tb)", webkit_frame_get_id(frame),
                                                              webkit_frame_is_main_frame(frame))),
      nullptr, nullptr, nullptr);
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  auto* ext = static_cast<Extension*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), "callback") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) return TRUE;
  guint64 frame_id = 0;
  const char* text = nullptr;
  g_variant_get(params, "(t&s)", &frame_id, &text);
  Owned<WebKitFrame> frame(ext->find(frame_id));
  if (!frame) return TRUE;  // the page has gone away: dropped quietly
  Owned<JSCContext> ctx(webkit_frame_get_js_context(frame.get()));
  Owned<JSCValue> receive(jsc_context_get_value(ctx.get(), "__shell_receive"));
  if (receive && jsc_value_is_function(receive.get())) {
    Owned<JSCValue> result(jsc_value_function_call(receive.get(), G_TYPE_STRING, text, G_TYPE_NONE));
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), data);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  auto* ext = new Extension();  // lives as long as the web process
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   ext);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), ext);
}
