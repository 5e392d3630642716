#pragma once
// Answers the page's requests on the app's own origin from the content table.

#include <string>
#include <string_view>

#include "WebView2.h"
#include "host/content.hpp"

namespace velmora::host::win {

// The request path of an address on the app's own origin, percent-decoded; "/" for none.
std::string request_path(std::wstring_view uri);

// The response headers for a served file, CR LF separated as WebView2 takes them. No content
// policy: the page loads its web fonts from outside.
std::wstring response_headers(const std::string& content_type);

// Puts the table's answer to the request into `args`: 200 with the file, or 404 with the reason.
HRESULT answer_request(const ContentTable& table, ICoreWebView2Environment* environment,
                       ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace velmora::host::win
