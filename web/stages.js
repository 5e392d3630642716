// The stages of a flash in the order a flash goes through them: the keys that flash events
// carry in their `stage`, and the labels the page shows for them. The page's step list is
// built from this list (see build.mjs), so the labels are written once.

export const STAGES = [
  { key: 'connecting', label: 'Connecting' },
  { key: 'erasing flash', label: 'Erasing flash' },
  { key: 'writing bootloader', label: 'Writing bootloader' },
  { key: 'writing partitions', label: 'Writing partitions' },
  { key: 'writing firmware', label: 'Writing firmware' },
  { key: 'verifying', label: 'Verifying' },
  { key: 'complete', label: 'Complete' },
];

// A key that is none of these is shown as it is.
export function stageLabel(key) {
  return STAGES.find((stage) => stage.key === key)?.label ?? key;
}
