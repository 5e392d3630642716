// The stages of a flash in the order a flash goes through them: the keys that flash events
// carry in their `stage`, the labels the page shows for them, what the banner says while a
// flash is in a stage, and the image whose progress the bar shows during it. The page's step
// list is built from this list (see build.mjs), so the labels are written once.

export const STAGES = [
  { key: 'connecting', label: 'Connecting', doing: 'Connecting to the board.' },
  { key: 'erasing flash', label: 'Erasing flash', doing: 'Erasing the flash.' },
  {
    key: 'writing bootloader',
    label: 'Writing bootloader',
    doing: 'Writing the bootloader.',
    image: 'the bootloader image',
  },
  {
    key: 'writing partitions',
    label: 'Writing partitions',
    doing: 'Writing the partition table.',
    image: 'the partition table',
  },
  { key: 'writing firmware', label: 'Writing firmware', doing: 'Writing the firmware.', image: 'the firmware image' },
  { key: 'verifying', label: 'Verifying', doing: 'Verifying what was written.' },
  { key: 'complete', label: 'Complete', doing: 'Finishing the flash.' },
  // After the reset: the back end listens to the board starting what was written.
  { key: 'starting', label: 'Starting', doing: 'Waiting for the new firmware to start.' },
];

function stageOf(key) {
  return STAGES.find((stage) => stage.key === key);
}

// A key that is none of these is shown as it is.
export function stageLabel(key) {
  return stageOf(key)?.label ?? key;
}

export function stageActivity(key) {
  return stageOf(key)?.doing ?? null;
}

export function stageImage(key) {
  return stageOf(key)?.image ?? null;
}

export function isStage(key) {
  return stageOf(key) !== undefined;
}

// The stages that write an image: the tool verifies each image after writing it, so a
// verification is not the last one until no image is left to write.
export function writesImage(key) {
  return stageImage(key) !== null;
}
