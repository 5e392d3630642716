/*
 * Serves the page's requests from the content table. answer_request reads the address from the
 * event, request_path reduces it to a decoded path, and the table's file or its error text becomes
 * the body of a response placed back into the event. COM failures are returned as HRESULTs.
 */
#include "host/webview2/content_server.hpp"

#include <shlwapi.h>

#include "host/webview2/com.hpp"
#include "host/webview2/webview_host.hpp"
#include "platform/text.hpp"

namespace velmora::host::win {
namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%': "%2F" gives 2 * 16 + 15 = 47, a '/'. A cut-off or
    // non-hex escape is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = text::hex_digit_value(text[i + 1]);
      const int low = text::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string request_path(std::wstring_view uri) {
  if (!is_own_address(uri)) return "/";
  std::wstring_view rest = uri.substr(app_origin.size());
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path as
  // '?'.
  rest = rest.substr(0, rest.find_first_of(L"?#"));
  if (rest.empty()) return "/";
  return percent_decode(narrow(rest));
}

std::wstring response_headers(const std::string& content_type) {
  return L"Content-Type: " + wide(content_type) + L"\r\nCache-Control: no-cache";
}

HRESULT answer_request(const ContentTable& table, ICoreWebView2Environment* environment,
                       ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return E_FAIL;
  LPWSTR raw_uri = nullptr;
  if (FAILED(request->get_Uri(&raw_uri))) return E_FAIL;
  const std::wstring uri = raw_uri ? raw_uri : L"";
  // The getter's string belongs to the caller; it is freed once copied into uri.
  CoTaskMemFree(raw_uri);
  // The filter is registered for the app's origin only; anything else is not ours to answer.
  if (!is_own_address(uri)) return S_OK;

  auto file = serve(table, request_path(uri));
  const std::string body = file ? file->bytes : file.error();
  const int status = file ? 200 : 404;
  const std::wstring headers = response_headers(file ? file->content_type : "text/plain; charset=utf-8");
  // SHCreateMemStream copies the bytes, so the stream does not depend on body after this call.
  Com<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  if (!stream) return E_OUTOFMEMORY;
  Com<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = environment->CreateWebResourceResponse(stream.get(), status, status == 200 ? L"OK" : L"Not Found",
                                                            headers.c_str(), response.put());
  if (FAILED(hr)) return hr;
  return args->put_Response(response.get());
}

}  // namespace velmora::host::win
