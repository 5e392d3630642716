// The page's elements, looked up once at start. Any of them may be missing; whatever would be
// done to a missing one is skipped.

export const dom = {};

export function lookUpElements() {
  const byId = (id) => document.getElementById(id);
  const stepList = byId('step-list');
  Object.assign(dom, {
    portSelect: byId('port-select'),
    refreshPorts: byId('refresh-ports'),
    flashBtn: byId('flash-btn'),
    eraseWarning: byId('erase-warning'),
    factoryRestore: byId('factory-restore'),
    productField: byId('product-field'),
    productDisplay: byId('product-display'),
    productName: byId('product-name'),
    statusPill: byId('status-pill'),
    portHelp: byId('port-help'),
    otherPort: byId('other-port'),
    otherPortInput: byId('other-port-input'),
    otherPortError: byId('other-port-error'),
    useOtherPort: byId('use-other-port'),
    cancelOtherPort: byId('cancel-other-port'),
    flashHelp: byId('flash-help'),
    firmwarePath: byId('firmware-path'),
    browseFirmware: byId('browse-firmware'),
    clearFirmware: byId('clear-firmware'),
    firmwareDrop: byId('firmware-drop'),
    firmwareHelp: byId('firmware-help'),
    progressBar: byId('progress-bar'),
    progressSection: byId('progress-section'),
    progressText: byId('progress-text'),
    progressScope: byId('progress-scope'),
    stageText: byId('stage-text'),
    resultBanner: byId('result-banner'),
    finish: byId('finish'),
    finishNext: byId('finish-next'),
    finishFacts: byId('finish-facts'),
    flashAnother: byId('flash-another'),
    cancelFlash: byId('cancel-flash'),
    unfinishedNotice: byId('unfinished-notice'),
    factoryRestoreRow: byId('factory-restore-row'),
    progressEta: byId('progress-eta'),
    readBoard: byId('read-board'),
    boardCard: byId('board-card'),
    boardChip: byId('board-chip'),
    boardFirmware: byId('board-firmware'),
    boardCompare: byId('board-compare'),
    boardInstalled: byId('board-installed'),
    logOutput: byId('log-output'),
    copyLog: byId('copy-log'),
    saveLog: byId('save-log'),
    logStatus: byId('log-status'),
    version: document.querySelector('.footer-sub'),
    platform: byId('platform'),
    stepItems: stepList ? Array.from(stepList.querySelectorAll('li')) : [],
  });
}
