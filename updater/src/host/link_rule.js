// The link opener's click rule: links meant for a new window open with the system's default
// handler when they are web, mail or telephone addresses; everything else is left to the page.
(() => {
  "use strict";
  const ipc = window.__VELMORA_IPC__;
  if (!ipc) return;
  const external = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof Element && node.localName === "a");
    const address = anchor && (anchor.href instanceof SVGAnimatedString ? anchor.href.animVal : anchor.href);
    if (!address) return;
    const target = anchor.target instanceof SVGAnimatedString ? anchor.target.animVal : anchor.target;
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(address, document.baseURI);
    } catch {
      return;
    }
    if (!external.includes(url.protocol)) return;
    event.preventDefault();
    ipc.call("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
