// What a failure says on the page. A failure reaches the page as an Error (from the bridge or
// a time limit), as a FlashError record from the back end ({ code, message, help }), or as a
// plain text from the host; each place that shows one reads it in its own way.

import { hasText, TEXT } from './texts.js';

function isRecord(err) {
  return err !== null && typeof err === 'object';
}

// The back end's message when the ZIP library could not read the archive; the manifest's
// faults share its code.
const ZIP_DAMAGED = 'Firmware bundle is invalid.';

export const failureText = {
  // An Error's own message; anything else gets the place's fixed text.
  errorOr(err, fallback) {
    return err instanceof Error ? err.message : fallback;
  },

  // Why a bundle cannot be flashed, in a person's words: a zip the library cannot read is
  // damaged; a readable one without a usable manifest is not a bundle of ours. Other failures
  // say what they say.
  bundleProblem(err) {
    if (!isRecord(err) || err instanceof Error) return failureText.inspection(err);
    const { code, message } = err;
    if (code === 'bundle_read_failed' || (code === 'bundle_invalid' && message === ZIP_DAMAGED)) {
      return TEXT.bundleProblem.damaged;
    }
    if (code === 'bundle_invalid' || code === 'bundle_missing_manifest') return TEXT.bundleProblem.notBundle;
    if (code === 'firmware_missing') return TEXT.bundleProblem.unopened;
    return hasText(message) ? message : TEXT.failure.inspection;
  },

  // An Error's message, or a record's message and help; else the fixed text.
  inspection(err) {
    if (err instanceof Error) return err.message;
    if (isRecord(err) && hasText(err.message)) return hasText(err.help) ? `${err.message} ${err.help}` : err.message;
    return TEXT.failure.inspection;
  },

  // A text as it is; else the message (an empty one stays empty) and the help when there is one.
  flash(err) {
    if (typeof err === 'string') return err;
    const hasMessage = err != null && err.message !== undefined && err.message !== null;
    const message = hasMessage ? String(err.message) : TEXT.failure.flash;
    return isRecord(err) && hasText(err.help) ? `${message} ${err.help}` : message;
  },

  // The message alone, for a one-line notification.
  headline(err) {
    if (isRecord(err) && hasText(err.message)) return err.message;
    return typeof err === 'string' && err !== '' ? err : TEXT.failure.flash;
  },

  // Whatever the failure carries, for a status line.
  any(err) {
    if (err instanceof Error) return err.message;
    if (typeof err === 'string') return err;
    return hasText(err?.message) ? err.message : String(err);
  },
};
