// Records what the page asks the QR Code encoder to draw.
import { vi } from 'vitest';

const toCanvas = vi.fn();

export function reset() {
  toCanvas.mockReset();
  toCanvas.mockImplementation(() => Promise.resolve());
}

reset();

export default { toCanvas, reset };
