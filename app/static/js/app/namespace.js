// The one global of the pages' scripts: every module hangs off it.
window.Ombrix = window.Ombrix || { app: {}, client: {}, display: {}, admin: {}, blindtest: {} };
