// Numbers and sizes as people read them, the same on the phone and on the dashboard.

const numFmt = new Intl.NumberFormat();
export const num = (v) => numFmt.format(Number(v) || 0);

// "0 KB" for nothing, whole numbers up to megabytes, one decimal from gigabytes on.
export function fmtBytes(n) {
  let v = Number(n) || 0;
  if (v <= 0) return "0 KB";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const shown = i < 3 ? String(Math.max(1, Math.round(v))) : v.toFixed(1);
  return shown + " " + units[i];
}
