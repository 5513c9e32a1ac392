#include "codec/signin_page.h"

#include "codec/codec.h"

namespace yarvo {

std::string signinBaseStyle() {
  return "html,body{margin:0;height:100%}"
         "body{background:#030625;color:#fff;font-family:\"Segoe UI\",system-ui,sans-serif;display:flex;"
         "align-items:center;justify-content:center}"
         "main{max-width:460px;width:100%;padding:24px;box-sizing:border-box}"
         "h1{font-size:1.6em;margin:0 0 .6em}"
         "p{color:#c9d2ea;line-height:1.5;margin:0}";
}

std::string signinDocument(bool success, std::string_view title, std::string_view text) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Yarvo</title><style>" +
         signinBaseStyle() + "h1{color:" + std::string(success ? "#20d8fc" : "#ff8a8a") +
         "}</style></head><body><main><h1>" +
         htmlEscape(title) + "</h1><p>" + htmlEscape(text) +
         "</p></main><script>history.replaceState(null,\"\",\"/\")</script></body></html>";
}

}  // namespace yarvo
