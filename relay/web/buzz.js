// Haptic feedback where the browser offers it.
export function buzz(pattern) {
  if (typeof navigator.vibrate === 'function') {
    try {
      navigator.vibrate(pattern);
    } catch {
      // Some browsers refuse without a recent tap; what is on screen is enough.
    }
  }
}
