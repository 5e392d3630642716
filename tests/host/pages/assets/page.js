// The test page's host-API layer: records every event the host dispatches.
window.received = [];
window.__VELMORA_IPC__.dispatch = (event, payload) => window.received.push({ event, payload });
document.getElementById("cancelled").addEventListener("click", (event) => event.preventDefault());
window.moduleLoaded = true;
