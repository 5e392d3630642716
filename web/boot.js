// What the board printed as it started its new firmware: after the flash the back end listens
// and sends each line the board printed as an event of level "board", under a "What the board
// said:" line, in the "starting" stage. The log shows them indented under that heading, as text
// like every line (the back end already made them safe to show), and the support header counts
// them so that a reader knows to look.

import { shown } from './shown.js';

const BOARD_LEVEL = 'board';

const said = { lines: 0 };

export function forgetBoardLines() {
  said.lines = 0;
}

// Events of this level move the bar and say nothing: the erase's clock.
const PROGRESS_LEVEL = 'progress';

// The log line an event shows as; null for one that adds none.
export function logLineOf(payload) {
  if (payload?.level === PROGRESS_LEVEL) return null;
  const text = shown(payload?.message);
  if (payload?.level !== BOARD_LEVEL) return text;
  said.lines += 1;
  return `  ${text}`;
}

// For the support header; null when the board said nothing in the last flash.
export function boardLinesHeader() {
  if (said.lines === 0) return null;
  return `Board said: ${said.lines} ${said.lines === 1 ? 'line' : 'lines'} after the flash, in the log under "What the board said:"`;
}
