// Read board: asked for by the user only, as reading resets the board. The answer fills the
// board card (board_card.js).

import { host } from './host.js';
import { failureText } from './failures.js';
import { appendLog, update } from './render.js';
import { portConnected, state } from './state.js';
import { shown } from './shown.js';
import { TEXT } from './texts.js';

export async function readBoard() {
  if (state.busy || state.board?.reading || !portConnected(state)) return;
  const port = state.port;
  appendLog(TEXT.board.log(shown(port)));
  update({ board: { port, reading: true } });
  try {
    const record = await host.invoke('read_board', { port });
    update({ board: { port, record: record !== null && typeof record === 'object' ? record : {} } });
    appendLog(TEXT.board.logRead(shown(record?.chip)));
  } catch (err) {
    const text = shown(failureText.flash(err));
    appendLog(TEXT.log.error(text));
    update({ board: { port, error: text } });
  }
}
