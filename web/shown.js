// Text from outside the page (device names, a bundle's texts, the tool's lines, the back end's
// messages, paths) is shown as one line that reads as what it is. Control characters, line and
// paragraph separators, bidirectional controls and invisible characters become visible escapes
// ("\n", "\u202E"): a line break in a name would forge log lines and the log's header, and a
// right-to-left override or a zero-width space would make a name read or compare as another.
// Text with right-to-left letters is isolated, so it cannot reorder the text around it.

const HIDDEN = /[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/gu;
const NAMED = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const FIRST_STRONG_ISOLATE = '\u2068';
const POP_DIRECTIONAL_ISOLATE = '\u2069';

function escaped(char) {
  return NAMED[char] ?? `\\u${char.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

// Apply once, where the value enters the page: a second pass would escape the isolation marks.
export function shown(value) {
  const text = value === null || value === undefined ? '' : String(value).replace(HIDDEN, escaped);
  return RIGHT_TO_LEFT.test(text) ? `${FIRST_STRONG_ISOLATE}${text}${POP_DIRECTIONAL_ISOLATE}` : text;
}
