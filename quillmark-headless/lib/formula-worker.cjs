'use strict';
// The thread the formula engine computes in (see recalc in xlsx-sidecar-wasi.cjs). It loads the module
// as soon as it starts, then computes the one workbook it is sent and answers. A calculation that runs
// away inside WebAssembly can only be stopped from outside it: the main thread ends this thread at the
// formula deadline and goes on without its answer.
const {parentPort, workerData} = require('worker_threads');

const sidecar = require(workerData.sidecar);

// A module that fails to load is reported with the workbook's answer, as it would be in one thread.
const loading = sidecar.loadEngine().catch(() => {});

parentPort.once('message', ({workbook, options}) => {
  loading.then(() => sidecar.recalcHere(workbook, options)).then(
    (answer) => parentPort.postMessage({answer}),
    (e) => parentPort.postMessage({
      error: {
        own: e instanceof sidecar.SidecarError,
        code: e && e.code,
        message: String(e && e.message ? e.message : e),
      },
    }),
  );
});
