// The performance capture host, loaded before runtime.js; filled in by the performance capture work.
window.velkorPerformance = { installHost() {} };
