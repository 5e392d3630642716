// Every text the updater controller puts on the page, grouped by where it appears. Texts that
// carry a value are functions of it. All of them are set as plain text, never as markup.

export function hasText(value) {
  return typeof value === 'string' && value !== '';
}

const capitalised = (text) => String(text).charAt(0).toUpperCase() + String(text).slice(1);
const usbId = (id) => Number(id).toString(16).padStart(4, '0');

function duration(seconds) {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return `${whole} s`;
  const rest = whole % 60;
  return rest === 0 ? `${whole / 60} min` : `${Math.floor(whole / 60)} min ${rest} s`;
}

export const TEXT = {
  // The status pill, by look; the idle look says what a flash still needs.
  pill: {
    idle: 'Ready',
    busy: 'Flashing',
    success: 'Complete',
    error: 'Needs attention',
    needsBoth: 'Needs a board and a bundle',
    needsBoard: 'Needs a board',
    needsBundle: 'Needs a bundle',
  },

  banner: {
    ready: 'Ready to flash.',
    noBoard: 'No board found. Connect it with a USB cable.',
    portGone: 'The chosen board is not connected.',
    // While a flash is in a stage the page does not know.
    flashing: 'Flashing.',
    complete: 'Flash complete.',
    scanFailed: 'Unable to list serial devices.',
    pickerFailed: 'Unable to open firmware picker.',
    pickedNotBundle: 'Please select a firmware .zip file.',
    droppedNotBundle: 'Please drop a firmware .zip file.',
    eventsFailed: 'Unable to read flashing logs.',
    noBundle: 'Select a firmware .zip before flashing.',
  },

  // The entries that stand in the port list when it holds no port.
  portPlaceholder: {
    none: 'No devices detected',
    failed: 'Unable to load devices',
  },

  // A chosen port that left the list, as the list shows it: the state first, so that a narrow
  // list cuts the name rather than the state.
  portGone: (text) => `(not connected) ${text}`,

  // A listed port by a person's name: what the device calls itself, then the port's own name.
  portLabel: (description, name) => `${description}, ${name}`,

  // The list's last entry, and the field it opens for a port the scan cannot list.
  otherPort: {
    entry: 'Other port…',
    unknown: (text) => `${text} is not a port this app can open; use rfc2217://host:port or socket://host:port.`,
    noHostPort: (text, scheme) => `${text} needs a host and a port number; use ${scheme}://host:port.`,
    empty: 'Type a device path, rfc2217://host:port or socket://host:port.',
  },

  portHelp: {
    waiting: 'Waiting for devices.',
    none: 'No serial device found. Connect your Velmora device and refresh.',
    failed: 'Unable to list serial devices. See the log for details.',
    listed: 'Select the Velmora device port if multiple devices are listed.',
    gone: 'The chosen board is not connected. Reconnect it, or choose another port.',
    // A known USB-serial adapter is plugged in but the system gave it no port.
    portless: ({ name, vid, pid, module, cause }) => {
      const found = `${capitalised(name)} (${usbId(vid)}:${usbId(pid)}) is connected but has no serial port.`;
      if (cause === 'claimed') {
        return `${found} Another program has claimed it, most often a braille-display service (brltty): remove or disable it, then reconnect the device.`;
      }
      if (cause === 'no_driver') {
        return `${found} Its driver module (${module}) is not loaded: load it (sudo modprobe ${module}), then reconnect the device.`;
      }
      // Windows names the driver to install in `module`.
      if (cause === 'driver_missing') return `${found} Its driver is not installed: install the ${module}, then reconnect the device.`;
      if (cause === 'driver_failed') return `${found} Its driver did not start: reinstall the ${module}, then reconnect the device.`;
      if (cause === 'no_port') return `${found} Windows gave it no COM port: reinstall the ${module}, then reconnect the device.`;
      return `${found} A braille-display service (brltty) may have claimed it, or its driver module (${module}) may not be loaded.`;
    },
  },

  firmwareHelp: {
    none: 'Required: choose a full update zip with manifest.json.',
    reading: 'Reading the bundle…',
    chosen: 'Full update zip selected. Bootloader, partitions, and app will be flashed.',
  },

  // A bundle that cannot be flashed, in the field, by the failure's code; the library's own
  // words go to the log.
  bundleProblem: {
    damaged: 'This file is damaged or incomplete. Download it again.',
    notBundle: 'This zip is not a Velmora firmware bundle.',
    unopened: 'This file cannot be opened. Check that it is still there, then choose it again.',
  },

  // The detected model: the model field and the panel title.
  model: {
    placeholder: 'Select a firmware zip',
    deviceName: 'Velmora Device',
  },

  flashHelp: {
    start: 'Press Flash Device to start.',
    choose: 'Choose the board and the firmware bundle, then press Flash Device.',
    flashing: 'Flashing in progress. Do not disconnect the device.',
    complete: 'Flash complete.',
    failed: 'Resolve the issue and try again.',
  },

  // The stage text before any flash, and once one failed.
  stageIdle: 'Idle',
  stageFailed: 'Failed',
  stageCancelled: 'Cancelled',

  // After a flash that succeeded: what to do with the board, and what the flash told of it.
  finish: {
    resetByHand: 'Reset the board by hand to start the new firmware.',
    unplug: 'You can unplug the board now.',
    chip: (chip) => `Chip: ${chip}`,
    mac: (mac) => `MAC: ${mac}`,
    took: (seconds) => `Time taken: ${duration(seconds)}`,
  },

  // After the percentage, once the flash's pace can be told.
  timeLeft: (seconds) => {
    if (seconds < 60) return ` — about ${Math.max(5, Math.round(seconds / 5) * 5)} s left`;
    return ` — about ${Math.round(seconds / 60)} min left`;
  },

  // Cancel during a flash, and the ending it leads to.
  cancel: {
    button: 'Cancel',
    cancelling: 'Cancelling…',
    log: '[info] Cancel clicked: stopping the flash.',
    failed: (text) => `[error] Unable to cancel: ${text}`,
    banner: 'Flash cancelled.',
    next: 'Flash cancelled. If it had begun writing, the board holds no whole firmware: flash it again before use.',
  },

  // A flash that an earlier run of the app (or velmora-flash) left half-written.
  unfinished: (ports) =>
    ports.length === 1
      ? `The board on ${ports[0]} was left half-flashed: flash it again.`
      : `The boards on ${ports.join(', ')} were left half-flashed: flash them again.`,

  // Read board and the board card.
  board: {
    note: 'Read board resets it.',
    reading: 'Reading the board…',
    chip: (chip, size) => (size ? `${chip} · ${size} flash` : chip),
    chipRevision: (chip, revision) => (revision ? `${chip} ${revision}` : chip),
    app: (project, version) => `Installed: ${project} ${version}`,
    noApp: 'No application',
    unknownApp: 'Unknown application',
    protected: 'Protected board: nothing read',
    failed: (text) => `Unable to read the board: ${text}`,
    newer: (version) => `The chosen bundle (${version}) is newer.`,
    older: (version) => `The chosen bundle (${version}) is older than what is installed.`,
    same: 'The chosen bundle is the version already installed.',
    unordered: (version) => `The chosen bundle (${version || 'no version'}) cannot be ordered against what is installed.`,
    other: (project) => `The chosen bundle is another product's firmware (${project}).`,
    installing: (from, to) => `Installed: ${from} → installing ${to}`,
    nothing: 'nothing',
    log: (port) => `[info] Reading the board on ${port}...`,
    logRead: (chip) => `[info] Read the board: ${chip}.`,
  },

  // Beside the percentage: what the bar measures, one image or the whole flash.
  progressScope: {
    flash: 'of the whole flash',
    image: (image) => `of ${image ?? 'this step'}`,
  },

  // The pill in the page's header: the system the app runs on.
  platform: (name) => `${name} MVP`,

  // Failure texts of the controller's own, used where a failure carries no message of its own.
  failure: {
    scanTimedOut: (limitMs) => `Serial device scan timed out after ${limitMs}ms.`,
    scan: 'Unable to list serial devices.',
    picker: 'Unable to open firmware picker.',
    dropListen: 'Unable to listen for file drop.',
    eventListen: 'Unable to subscribe to flash events.',
    inspection: 'Unable to inspect firmware bundle.',
    flash: 'Flash failed.',
  },

  // The name of the file-open dialog's filter.
  dialogFilter: 'Firmware',

  log: {
    opened: 'Advanced log initialized.',
    started: '[info] UI initialized.',
    refreshClicked: '[info] Refresh clicked.',
    refreshShortcut: '[info] Refresh shortcut used.',
    portsChanged: '[info] A device was connected or removed.',
    portless: (name) => `[warn] ${capitalised(name)} found without a serial port.`,
    portsWatchFailed: '[warn] Serial devices are not watched; use Refresh after connecting a device.',
    refreshing: '[info] Refreshing serial devices...',
    noDevices: '[info] No serial devices detected.',
    devices: (count) => `[info] Detected ${count} serial device(s).`,
    browseClicked: '[info] Firmware browse clicked.',
    pickedNotBundle: '[warn] Selected file is not a firmware .zip.',
    droppedNotBundle: '[warn] Dropped file is not a firmware .zip.',
    dropped: '[info] Firmware selected from drop.',
    cleared: '[info] Firmware selection cleared.',
    inspecting: '[info] Inspecting firmware bundle...',
    detected: (displayName, productId) => `[info] Detected ${displayName} (${productId}).`,
    otherPort: (port) => `[info] Port typed in: ${port}.`,
    flashAnother: '[info] Ready for the next board.',
    error: (text) => `[error] ${text}`,
    eventError: (text) => `[event] ${text}`,
  },

  // The log for support: the header of a copied or saved log, and what its buttons report.
  report: {
    title: (version) => `Velmora Updater ${version} log`,
    saved: (when) => `Date: ${when}`,
    port: (port) => `Port: ${port || 'none selected'}`,
    product: (name, id) => `Product: ${id ? `${name} (${id})` : 'not detected'}`,
    bundle: (path, size) =>
      `Bundle: ${path ? `${path} (${size === null ? 'size unknown' : `${size} bytes`})` : 'none selected'}`,
    factoryRestore: (on) => `Factory restore: ${on ? 'yes' : 'no'}`,
    result: (text) => `Result: ${text}`,
    notFlashed: 'not flashed yet',
    flashing: 'flash still running',
    fileName: (stamp) => `velmora-updater-log-${stamp}.txt`,
    copied: 'Log copied to the clipboard.',
    copyFailed: (text) => `Unable to copy the log: ${text}`,
    savedTo: (path) => `Log saved to ${path}.`,
    saveFailed: (text) => `Unable to save the log: ${text}`,
  },

  // The desktop notification when a flash ends while the window is in the background.
  notification: {
    title: 'Velmora Updater',
  },
};
