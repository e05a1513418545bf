// Runs the Khronos glTF validator on one file and prints its issue summary
// as JSON: node validate_gltf.js VALIDATOR_DIR FILE
const fs = require('fs');
const path = require('path');
const validator = require(path.join(process.argv[2], 'node_modules', 'gltf-validator'));
validator.validateBytes(new Uint8Array(fs.readFileSync(process.argv[3])), {maxIssues: 50})
    .then((report) => console.log(JSON.stringify(report.issues)),
          (error) => { console.error(String(error)); process.exit(2); });
