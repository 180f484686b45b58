// The one way both pages call the agent. Every request carries "X-Brevanto: 1", which the server
// asks of every call that is not GET or HEAD; a body goes out as JSON; whatever comes back is read
// as a JSON object, so a page never trips over an empty or broken answer. What a failure means
// (the offline screen, pairing again, a toast) is for each page to say.

// A failed call: code is the HTTP status (0 when nothing answered), answer the JSON object the
// server sent with it ("field" and "root" say where a settings error belongs).
export class ApiError extends Error {
  constructor(code, message, answer = {}) {
    super(message);
    this.code = code;
    this.answer = answer;
  }
}

// Sends the request and reads the answer: { res, data, said }, where said is the server's "error"
// text ("" when it gave none). Rejects only when nothing answered at all.
export async function send(url, body, init = {}) {
  const opts = { ...init, headers: { "X-Brevanto": "1" } };
  if (body !== undefined) {
    opts.method = "POST";
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(url, opts);
  let data;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== "object") data = {};
  const said = typeof data.error === "string" && data.error ? data.error : "";
  return { res, data, said };
}

// The error for an answer outside 200-299: the server's own words, or "Error" and the status.
export function failure(res, data, said) {
  return new ApiError(res.status, said || "Error " + res.status, data);
}
